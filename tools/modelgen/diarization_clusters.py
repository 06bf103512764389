#!/usr/bin/python3
"""Where a recording's speaker clusters come from: for each cluster of the offline diarizer's embedding export,
the share of its local speakers' frame weight that falls on each reference speaker, on overlaps ("a+b") and on
no one ("-"); and for the small clusters, every member (window, local speaker, weight, clean frames, cosine
similarity to each cluster's centre).

  OfflineDiarizationBench --accuracy --recordings DIR --export EXPORTS
  diarization_clusters.py --recordings DIR --exports EXPORTS [--weights data/diarization-small.pt] [NAME ...]

The frame weights are recomputed here with the exported segmentation's own module (ClusteredSegmentation) from
the weights file, windows of 10 s every 2 s as the diarizer's defaults place them.
"""

import argparse
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import diarization_models as dm  # noqa: E402

STEP = 32000  # samples between windows: 10 s windows at a step ratio of 0.2
MEMBERS = np.array([[1 if k in c else 0 for c in dm.POWERSET] for k in range(3)], dtype=np.float32)  # [3, 7]


def segmentation(weights_path):
    state = torch.load(weights_path)
    emb = dm.SmallEmbedding(dm.SmallSegmentation.FRAMES)
    emb.load_state_dict(state["embedding"], strict=False)
    network = dm.SmallSegmentation(emb)
    network.load_state_dict(state["segmentation"], strict=False)
    statistics, _ = dm.statistics_models(state, dm.SmallSegmentation.FRAMES)
    return dm.ClusteredSegmentation(network.eval(), emb.eval(), state["plda_mean"], state["plda_projection"],
                                    dm.SPEAKER_THRESHOLD, statistics=statistics, same_voice=dm.SAME_VOICE,
                                    core_frames=dm.CORE_FRAMES).eval()


def frame_owners(turns, start, frames=dm.SmallSegmentation.FRAMES, frame=0.04):
    """Who talks at each frame's centre of the window starting at `start` seconds ("-", "a", "a+b")."""
    owners = []
    for f in range(frames):
        t = start + (f + 0.5) * frame
        owners.append("+".join(sorted(k for s, e, k in turns if s <= t < e)) or "-")
    return owners


def shares(weights, owners):
    total = {}
    for w, who in zip(weights, owners):
        total[who] = total.get(who, 0.0) + float(w)
    mass = sum(total.values()) or 1.0
    return ", ".join(f"{k} {v / mass:.2f}" for k, v in sorted(total.items(), key=lambda kv: -kv[1])[:4])


def report(seg, recordings, exports, name):
    audio = np.fromfile(os.path.join(recordings, name + ".f32"), "<f4")
    reference = json.load(open(os.path.join(recordings, name + ".json"), encoding="utf-8"))
    records = json.load(open(os.path.join(exports, name + "-embeddings.json"), encoding="utf-8"))
    windows = max(r["chunkIndex"] for r in records) + 1
    batch = np.zeros((windows, 1, dm.WINDOW), dtype=np.float32)
    for i in range(windows):
        piece = audio[i * STEP:i * STEP + dm.WINDOW]
        batch[i, 0, :len(piece)] = piece
    with torch.no_grad():
        probabilities = torch.cat([seg(torch.from_numpy(batch[i:i + 8])) for i in range(0, windows, 8)]).exp().numpy()
    weights = np.clip(probabilities @ MEMBERS.T, 0.0, 1.0)  # [windows, frames, 3]
    owners = [frame_owners(reference["turns"], i * STEP / 16000) for i in range(windows)]
    vectors = np.array([r["embedding256"] for r in records])
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    clusters = sorted({r["cluster"] for r in records})
    centres = {c: vectors[[r["cluster"] == c for r in records]].mean(axis=0) for c in clusters}
    print(f"== {name}: {reference['speakers']} speakers, {len(records)} embeddings")
    for c in clusters:
        members = [i for i, r in enumerate(records) if r["cluster"] == c]
        w = np.concatenate([weights[records[i]["chunkIndex"], :, records[i]["speakerIndex"]] for i in members])
        o = sum((owners[records[i]["chunkIndex"]] for i in members), [])
        print(f"  cluster {c}: {len(members)} embeddings, {w.sum() * 0.04:.1f} s of weight: {shares(w, o)}")
    for c in clusters:
        members = [i for i, r in enumerate(records) if r["cluster"] == c]
        if len(members) > max(3, 0.15 * len(records)):
            continue
        print(f"  members of cluster {c}:")
        for i in members:
            r = records[i]
            w = weights[r["chunkIndex"], :, r["speakerIndex"]]
            others = np.delete(weights[r["chunkIndex"]], r["speakerIndex"], axis=1).max(axis=1)
            similar = ", ".join(f"{k}: {vectors[i] @ v / np.linalg.norm(v):.2f}" for k, v in centres.items())
            print(f"    window {r['chunkIndex']} speaker {r['speakerIndex']} ({r['startTime']:.1f}-{r['endTime']:.1f} s): "
                  f"weight {w.sum():.1f} frames, {(w * (others <= 0.001)).sum():.1f} alone; "
                  f"{shares(w, owners[r['chunkIndex']])}; cosine to centres {similar}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--recordings", required=True)
    parser.add_argument("--exports", required=True)
    parser.add_argument("--weights", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "data",
                                                          "diarization-small.pt"))
    parser.add_argument("names", nargs="*")
    args = parser.parse_args()
    torch.set_num_threads(1)
    seg = segmentation(args.weights)
    names = args.names or sorted(f[:-len("-embeddings.json")] for f in os.listdir(args.exports)
                                 if f.endswith("-embeddings.json"))
    for name in names:
        report(seg, args.recordings, args.exports, name)


if __name__ == "__main__":
    sys.exit(main())
