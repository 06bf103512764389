#!/usr/bin/python3
"""Times PyTorch eager on the same Whisper-size models the runtime benchmark runs, and prints JSON.

  whisper_torch_timing.py [--variants tiny base] [--threads 1 8] [--repeats 3]

For each variant and thread count: the audio encoder on one 30 s window, and one decoder step with a
224-position cache (16-bit float features, as the shipped models take them). Each figure is the best of
`repeats` runs after one warm-up run, in seconds.

Debian's torch hands matrix products to OpenBLAS, whose thread count torch.set_num_threads() does not govern;
so each thread count runs in a child process with OPENBLAS_NUM_THREADS and OMP_NUM_THREADS set before torch
is imported.
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "modelgen"))


def best_time(fn, repeats):
    fn()
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def measure(variants, threads, repeats):
    import numpy as np
    import torch
    import whisper_models as wm

    torch.set_num_threads(threads)
    results = {"torch": torch.__version__, "results": []}
    for variant in variants:
        dims = wm.VARIANTS[variant]
        encoder, weights = wm.build(dims, seed=1)
        decoder = wm.TextDecoder(weights).eval()
        mel = torch.from_numpy(np.random.default_rng(0).standard_normal(
            (1, dims.n_mels, 1, wm.N_MEL_FRAMES)).astype(np.float16))
        step = decoder_inputs(dims)
        with torch.no_grad():
            enc = best_time(lambda: encoder(mel), repeats)
            dec = best_time(lambda: decoder(*step), max(repeats, 5))
        results["results"].append({"variant": variant, "threads": threads, "encoderSeconds": enc,
                                   "decoderStepSeconds": dec, "encoderFlops": wm.encoder_flops(dims),
                                   "decoderStepFlops": wm.decoder_step_flops(dims)})
    return results


def decoder_inputs(dims, position=223):
    import numpy as np
    import torch
    import whisper_models as wm

    e, length = dims.width * dims.decoder_layers, dims.cache_length
    rng = np.random.default_rng(1)
    update = np.zeros((1, length), dtype=np.int32)
    update[0, position] = 1
    padding = np.full((1, length), -10000.0, dtype=np.float16)
    padding[0, :position + 1] = 0
    return (torch.tensor([440], dtype=torch.int32), torch.tensor([position], dtype=torch.int32),
            torch.from_numpy(rng.standard_normal((1, e, 1, length)).astype(np.float16)),
            torch.from_numpy(rng.standard_normal((1, e, 1, length)).astype(np.float16)),
            torch.from_numpy(update),
            torch.from_numpy(rng.standard_normal((1, dims.width, 1, wm.N_AUDIO_CTX)).astype(np.float16)),
            torch.from_numpy(padding))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--variants", nargs="+", default=["tiny", "base"])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, os.cpu_count() or 1])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.worker:
        json.dump(measure(args.variants, args.threads[0], args.repeats), sys.stdout)
        return 0
    results = {"results": []}
    for threads in args.threads:
        env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads),
                   MKL_NUM_THREADS=str(threads))
        child = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", "--threads", str(threads),
                                "--repeats", str(args.repeats), "--variants", *args.variants],
                               env=env, check=True, stdout=subprocess.PIPE, text=True)
        part = json.loads(child.stdout)
        results["torch"] = part["torch"]
        results["results"] += part["results"]
    json.dump(results, sys.stdout, indent=2)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
