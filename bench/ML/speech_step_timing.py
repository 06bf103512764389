#!/usr/bin/python3
"""Times one training step of the small speech model (speech_training.py) and prints JSON.

  speech_step_timing.py [--precision float32 bf16] [--seconds 30 5] [--steps 12] [--side-by-side 8]
                        [--profile] [--gradients] [--average 8]

A step is what a training worker does: make a batch of windows (--batch-seconds of audio), the log-mel, the
encoder, the teacher-forced decoder with its cross-attention guide, the connectionist loss, the backward pass
and the optimizer's update (no all-reduce). Each figure is the median over --steps steps after three warm-up
steps, in seconds, with the time spent making the data (the windows and their log-mels). With --side-by-side N, N one-thread processes run
the same steps at once (as the training workers do) and each reports its own median. With --profile, one
process's operators are listed by their own time (torch.profiler). With --gradients, the whole gradient of a batch in
bf16 is compared with float32's (the relative norm of the difference). With --average N, N processes average a
gradient of the model's size --steps times over loopback (gloo) and through shared memory, and the two
results and times are compared.

Compare figures of one run only, and give the load average with them (printed at the end).
"""

import argparse
import json
import os
import subprocess
import sys
import time

for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "modelgen"))


def measure(precision, seconds, steps, batch_seconds, profile, seed):
    import numpy as np
    import torch
    import torch.nn.functional as F
    from torch import nn

    import speech_corpus as sc
    import speech_training as st

    torch.set_num_threads(1)
    torch.set_flush_denormal(True)
    torch.manual_seed(seed)
    bf16 = precision == "bf16"
    torch.backends.mkldnn.enabled = bf16
    vocabulary = st.Vocabulary(sc.Tokenizer())
    utterances = sc.synthesize_all(sc.random_utterances(120, sc.TRAIN_VARIANTS, seed), 1)
    for u in utterances:
        u.audio = u.audio.astype(np.float16)
    rng = np.random.default_rng(seed)
    maker = st.WindowMaker(utterances, vocabulary, rng, 0.7)
    maker.silent_share, maker.prompt_share = 0.04, 0.5
    encoder = st.CompactAudioEncoder(st.DIMS)
    decoder = st.CompactDecoderWeights(st.DIMS, vocabulary)
    ctc = nn.Linear(st.DIMS.width, vocabulary.text_count + 1)
    parameters = list(encoder.parameters()) + list(decoder.parameters()) + list(ctc.parameters())
    optimizer = torch.optim.AdamW(parameters, lr=1e-3, weight_decay=0.01, betas=(0.9, 0.98), foreach=True)
    mel_of = st.LogMel()
    size = max(1, int(round(batch_seconds / seconds)))
    length = round(seconds * sc.RATE / st.WINDOW_QUANTUM) * st.WINDOW_QUANTUM / sc.RATE

    def step():
        started = time.perf_counter()
        (audio, inputs, targets, weights, cross, ctc_targets, ctc_lengths, inside, near,
         guided, _) = st.batch(maker, vocabulary, size, length)
        with torch.no_grad():
            mel = maker.augmenter.mel(mel_of(audio))
        data = time.perf_counter() - started
        loss = st.training_loss(encoder, decoder, ctc, mel, inputs, targets, weights, cross, ctc_targets,
                                ctc_lengths, inside, near, guided, 0.5, True, 0.2, bf16)
        optimizer.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(parameters, 1.0)
        optimizer.step()
        return time.perf_counter() - started, data

    for _ in range(3):
        step()
    if profile:
        from torch.profiler import ProfilerActivity
        from torch.profiler import profile as profiler
        with profiler(activities=[ProfilerActivity.CPU]) as prof:
            for _ in range(steps):
                step()
        print(prof.key_averages().table(sort_by="self_cpu_time_total", row_limit=40), file=sys.stderr)
    times = [step() for _ in range(steps)]
    total = sorted(t for t, _ in times)[len(times) // 2]
    data = sorted(d for _, d in times)[len(times) // 2]
    return {"precision": precision, "seconds": seconds, "windows": size, "step": round(total, 4),
            "data": round(data, 4), "process": round(time.process_time(), 1)}


def gradients(seconds, batch_seconds, seed):
    """The relative difference of the whole gradient of one batch in bf16 from float32's, at a random start
    and after a few float32 steps on other batches."""
    import numpy as np
    import torch
    from torch import nn

    import speech_corpus as sc
    import speech_training as st

    torch.set_num_threads(1)
    torch.set_flush_denormal(True)
    torch.manual_seed(seed)
    vocabulary = st.Vocabulary(sc.Tokenizer())
    utterances = sc.synthesize_all(sc.random_utterances(60, sc.TRAIN_VARIANTS, seed), 1)
    maker = st.WindowMaker(utterances, vocabulary, np.random.default_rng(seed), 0.0)
    encoder = st.CompactAudioEncoder(st.DIMS)
    decoder = st.CompactDecoderWeights(st.DIMS, vocabulary)
    ctc = nn.Linear(st.DIMS.width, vocabulary.text_count + 1)
    parameters = list(encoder.parameters()) + list(decoder.parameters()) + list(ctc.parameters())
    optimizer = torch.optim.AdamW(parameters, lr=1e-3)
    mel_of = st.LogMel()
    size = max(1, int(round(batch_seconds / seconds)))
    length = round(seconds * sc.RATE / st.WINDOW_QUANTUM) * st.WINDOW_QUANTUM / sc.RATE
    figures = []
    for trained in range(3):
        batch = st.batch(maker, vocabulary, size, length)
        with torch.no_grad():
            mel = mel_of(batch[0])
        flat = {}
        for precision in ("float32", "bf16"):
            torch.backends.mkldnn.enabled = precision == "bf16"
            optimizer.zero_grad()
            st.training_loss(encoder, decoder, ctc, mel, *batch[1:10], 0.5, True, 0.2, precision == "bf16").backward()
            flat[precision] = torch.cat([p.grad.reshape(-1) for p in parameters if p.grad is not None])
        difference = float((flat["bf16"] - flat["float32"]).norm() / flat["float32"].norm())
        figures.append({"stepsBefore": trained * 20, "relativeDifference": round(difference, 4)})
        torch.backends.mkldnn.enabled = False
        for _ in range(20):
            other = st.batch(maker, vocabulary, size, length)
            with torch.no_grad():
                other_mel = mel_of(other[0])
            optimizer.zero_grad()
            st.training_loss(encoder, decoder, ctc, other_mel, *other[1:10], 0.5, True, 0.2, False).backward()
            optimizer.step()
    return {"seconds": seconds, "windows": size, "gradients": figures}


def averages(processes, repeats):
    """The workers' gradient averaged over loopback (gloo) and through shared memory (speech_training's
    SharedAverage): the largest and the relative difference of the two, and their median times."""
    import numpy as np
    import torch
    import torch.distributed as dist
    from torch import nn

    import speech_corpus as sc
    import speech_training as st

    torch.set_num_threads(1)
    vocabulary = st.Vocabulary(sc.Tokenizer())
    size = sum(p.numel() for module in (st.CompactAudioEncoder(st.DIMS), st.CompactDecoderWeights(st.DIMS, vocabulary),
                                        nn.Linear(st.DIMS.width, vocabulary.text_count + 1))
               for p in module.parameters())
    context = torch.multiprocessing.get_context("fork")
    queue = context.SimpleQueue()
    shared = st.SharedAverage(context, processes, size)

    def worker(rank):
        dist.init_process_group("gloo", init_method="tcp://127.0.0.1:29631", rank=rank, world_size=processes)
        gradient = torch.from_numpy(np.random.default_rng(rank).standard_normal(size).astype(np.float32))
        times = {"loopback": [], "memory": []}
        for _ in range(repeats):
            for way in times:
                flat = gradient.clone()
                started = time.perf_counter()
                if way == "loopback":
                    dist.all_reduce(flat)
                    flat /= processes
                else:
                    shared.average(rank, flat)
                times[way].append(time.perf_counter() - started)
                if way == "loopback":
                    by_loopback = flat
            dist.barrier()
        if rank == 0:
            queue.put({"largestDifference": float((by_loopback - flat).abs().max()),
                       "relativeDifference": float((by_loopback - flat).norm() / by_loopback.norm()),
                       **{f"{way}Median": round(sorted(t)[len(t) // 2], 5) for way, t in times.items()}})
        dist.destroy_process_group()

    children = [context.Process(target=worker, args=(rank,)) for rank in range(processes)]
    for child in children:
        child.start()
    result = st.wait_for_workers(children, queue)
    for child in children:
        child.join()
    result.update(processes=processes, values=size,
                  memoryOverLoopback=round(result["memoryMedian"] / result["loopbackMedian"], 3))
    return result


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--precision", nargs="+", default=["float32", "bf16"])
    parser.add_argument("--seconds", nargs="+", type=float, default=[30.0, 5.0])
    parser.add_argument("--batch-seconds", type=float, default=60.0)
    parser.add_argument("--steps", type=int, default=12)
    parser.add_argument("--side-by-side", type=int, default=1)
    parser.add_argument("--profile", action="store_true")
    parser.add_argument("--one", nargs=3, help=argparse.SUPPRESS)  # precision seconds seed: a child's run
    parser.add_argument("--gradients", action="store_true", help="compare bf16 gradients with float32's instead")
    parser.add_argument("--average", type=int, metavar="N",
                        help="compare the gradient's average over N processes through loopback and shared memory")
    args = parser.parse_args(argv)
    if args.average:
        print(json.dumps(averages(args.average, args.steps)), flush=True)
        print(json.dumps({"loadAverage": os.getloadavg()}))
        return 0
    if args.gradients:
        for seconds in args.seconds:
            print(json.dumps(gradients(seconds, args.batch_seconds, 7)), flush=True)
        return 0
    if args.one:
        precision, seconds, seed = args.one
        print(json.dumps(measure(precision, float(seconds), args.steps, args.batch_seconds, args.profile,
                                 int(seed))))
        return 0
    results = []
    for precision in args.precision:
        for seconds in args.seconds:
            command = [sys.executable, os.path.abspath(__file__), "--steps", str(args.steps), "--batch-seconds",
                       str(args.batch_seconds)] + (["--profile"] if args.profile else [])
            children = [subprocess.Popen(command + ["--one", precision, str(seconds), str(7 + k)],
                                         stdout=subprocess.PIPE, text=True) for k in range(args.side_by_side)]
            runs = [json.loads(child.communicate()[0]) for child in children]
            steps = sorted(r["step"] for r in runs)
            results.append({"precision": precision, "seconds": seconds, "windows": runs[0]["windows"],
                            "processes": len(runs), "stepFastest": steps[0], "stepSlowest": steps[-1],
                            "stepMedian": steps[len(steps) // 2],
                            "data": sorted(r["data"] for r in runs)[len(runs) // 2]})
            print(json.dumps(results[-1]), flush=True)
    by = {(r["precision"], r["seconds"]): r for r in results}
    for seconds in args.seconds:
        if ("float32", seconds) in by and ("bf16", seconds) in by:
            ratio = by[("bf16", seconds)]["stepSlowest"] / by[("float32", seconds)]["stepSlowest"]
            print(json.dumps({"seconds": seconds, "slowestBf16OverFloat32": round(ratio, 3)}))
    print(json.dumps({"loadAverage": os.getloadavg()}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
