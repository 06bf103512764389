#!/usr/bin/python3
"""Times PyTorch eager on the powerset segmentation network (tools/modelgen/sonarch_bundles.py) over a batch
of 10 s windows and prints JSON: {"results": [{"threads": t, "windows": n, "seconds": s}, ...]}.

  segmentation_torch_timing.py [--windows 32] [--threads 1 8] [--repeats 3]

Each thread count runs in its own process with OPENBLAS_NUM_THREADS / OMP_NUM_THREADS set (see
whisper_torch_timing.py). Figures are the best of `repeats` runs after a warm-up run.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "modelgen"))


def measure(windows, threads, repeats):
    import warnings
    warnings.filterwarnings("ignore")
    import torch
    import sonarch_bundles as sb

    torch.set_num_threads(threads)
    torch.manual_seed(1)
    net = sb.SegmentationNet().eval()
    audio = torch.randn(windows, 1, sb.SEGMENTATION_SAMPLES) * 0.1
    with torch.no_grad():
        net(audio)
        best = float("inf")
        for _ in range(repeats):
            start = time.perf_counter()
            net(audio)
            best = min(best, time.perf_counter() - start)
    return {"threads": threads, "windows": windows, "seconds": best}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--windows", type=int, default=32)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, os.cpu_count() or 1])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        json.dump(measure(args.windows, args.threads[0], args.repeats), sys.stdout)
        return 0
    results = []
    for threads in args.threads:
        env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads), OMP_NUM_THREADS=str(threads))
        child = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", "--threads", str(threads),
                                "--windows", str(args.windows), "--repeats", str(args.repeats)],
                               env=env, check=True, stdout=subprocess.PIPE, text=True)
        results.append(json.loads(child.stdout))
    json.dump({"results": results}, sys.stdout, indent=2)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
