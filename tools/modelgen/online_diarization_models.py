#!/usr/bin/python3
"""The online chunked diarizer's two model bundles.

  online_diarization_models.py small --weights FILE --out DIR
      the small working networks of diarization_models.py (trained on synthetic espeak-ng speech, weights
      data/diarization-small.pt) behind the online contracts: nothing is retrained.
  online_diarization_models.py random --out DIR
      networks of the real models' sizes with random weights (for speed measurements).

Each writes DIR/speaker-diarization-coreml/ holding:
  pyannote_segmentation.mlmodelc  "audio" [1, 1, 160000] -> "segments" [1, 589, 7] powerset log-probabilities
                                  (frames every 270 samples; classes none, {0}, {1}, {2}, {0,1}, {0,2}, {1,2})
  wespeaker_v2.mlmodelc           "waveform" [3, 160000], "mask" [3, 589] -> "embedding" [3, 256]
(The bundle names are those of the model repository the online diarizer loads.)

  online_diarization_models.py faulty --out DIR
      tiny bundles whose outputs break the contracts (for the diarizer's error handling):
      segments-8-classes, segments-rank-2, segments-missing, segments-nan, embedding-short, embedding-nan.
"""

import argparse
import os
import sys

import numpy as np
import torch
from torch import nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bundle  # noqa: E402
import diarization_models as dm  # noqa: E402

FRAMES = 589  # 10 s in frames of 270 samples (16.875 ms), as the online diarizer times them
ROWS = 3


class OnlineSegmentation(nn.Module):
    """A segmentation network of any frame count, its class probabilities resampled to 589 frames."""

    def __init__(self, network, frames):
        super().__init__()
        self.network = network
        self.register_buffer("resample", torch.from_numpy(dm.interpolation_matrix(frames, FRAMES)))

    def forward(self, audio):
        probabilities = torch.exp(self.network(audio))  # [1, frames, 7]
        resampled = torch.matmul(probabilities.transpose(1, 2), self.resample).transpose(1, 2)
        return torch.log(resampled + 1e-12)


class OnlineEmbedding(nn.Module):
    """Filter bank of each waveform row and a speaker embedding pooled under that row's frame mask."""

    def __init__(self, embedding):
        super().__init__()
        self.fbank = dm.FBank()
        self.embedding = embedding

    def forward(self, waveform, mask):
        return self.embedding(self.fbank(waveform[:, None, :]), mask)


class SquaredCosineEmbedding(nn.Module):
    """The speaker embedding's leading discriminant coordinates carried as their products with each other (the
    upper triangle of the outer product, off-diagonal terms times the square root of two): the cosine of two
    such embeddings is the square of their coordinates' cosine. Different voices, which the discriminant
    coordinates leave at small cosines of either sign, come out near zero, and the same voice stays close,
    the geometry the registry's distance thresholds are set for."""

    def __init__(self, embedding, coordinates=22):
        super().__init__()
        self.embedding = embedding
        rows, columns = torch.triu_indices(coordinates, coordinates)
        select = torch.zeros(coordinates * coordinates, dm.EMBEDDING)
        for k, (i, j) in enumerate(zip(rows.tolist(), columns.tolist())):
            select[i * coordinates + j, k] = 1.0 if i == j else 2.0 ** 0.5
        self.register_buffer("select", select)
        self.register_buffer("lower", embedding.lift.T[:, :coordinates].contiguous())
        self.coordinates = coordinates

    def forward(self, fbank_features, weights):
        x = torch.matmul(self.embedding(fbank_features, weights), self.lower)  # [n, coordinates]
        outer = (x[:, :, None] * x[:, None, :]).reshape(x.shape[0], -1)
        return torch.matmul(outer, self.select)


def write_online_set(folder, kind, segmentation, embedding):
    os.makedirs(folder, exist_ok=True)
    model = dm.export(segmentation.eval(), (torch.zeros(1, 1, dm.WINDOW),), ["audio"], ["segments"])
    bundle.write_bundle(folder, "pyannote_segmentation", model,
                        metadata={"shortDescription": f"Powerset speaker segmentation ({kind})",
                                  "classes": dm.CLASSES, "frames": FRAMES},
                        inputs=[bundle.feature("audio", "Float32", [1, 1, dm.WINDOW])],
                        outputs=[bundle.feature("segments", "Float32", [1, FRAMES, dm.CLASSES])])
    model = dm.export(embedding.eval(), (torch.zeros(ROWS, dm.WINDOW), torch.ones(ROWS, FRAMES)),
                      ["waveform", "mask"], ["embedding"])
    bundle.write_bundle(folder, "wespeaker_v2", model,
                        metadata={"shortDescription": f"Masked speaker embedding ({kind})"},
                        inputs=[bundle.feature("waveform", "Float32", [ROWS, dm.WINDOW]),
                                bundle.feature("mask", "Float32", [ROWS, FRAMES])],
                        outputs=[bundle.feature("embedding", "Float32", [ROWS, dm.EMBEDDING])])


def export_small(weights_path, out):
    state = torch.load(weights_path)
    emb = dm.SmallEmbedding(dm.SmallSegmentation.FRAMES)
    emb.load_state_dict(state["embedding"], strict=False)
    network = dm.SmallSegmentation(emb)
    network.load_state_dict(state["segmentation"], strict=False)
    seg = dm.ClusteredSegmentation(network.eval(), emb.eval(), state["plda_mean"], state["plda_projection"],
                                   dm.SPEAKER_THRESHOLD, statistics=dm.statistics_models(state, FRAMES)[0])
    # The offline diarizer's speaker embedding, pooled under masks of 589 frames.
    centred = SquaredCosineEmbedding(dm.statistics_models(state, FRAMES)[0])
    write_online_set(os.path.join(out, dm.REPO_FOLDER), "small, trained on synthetic speech",
                     OnlineSegmentation(seg.eval(), dm.SmallSegmentation.FRAMES), OnlineEmbedding(centred))


def export_random(out):
    torch.manual_seed(1409)
    import sonarch_bundles
    seg = sonarch_bundles.SegmentationNet()
    frames = seg(torch.zeros(1, 1, dm.WINDOW)).shape[1]
    write_online_set(os.path.join(out, dm.REPO_FOLDER), "real size, random weights",
                     OnlineSegmentation(seg.eval(), frames), OnlineEmbedding(dm.ResNetEmbedding(FRAMES).eval()))


class Faulty(nn.Module):
    """Outputs of a given shape computed from the first input (times `scale`, plus `offset`)."""

    def __init__(self, shape, scale=0.0, offset=0.0):
        super().__init__()
        self.shape, self.scale, self.offset = shape, scale, offset

    def forward(self, first, *rest):
        count = int(np.prod(self.shape))
        values = first.reshape(-1)[:count].reshape(self.shape) * self.scale + self.offset
        for other in rest:
            values = values + other.sum() * 0.0
        return values


def export_faulty(out):
    os.makedirs(out, exist_ok=True)
    audio = (torch.zeros(1, 1, dm.WINDOW),)
    embedding_inputs = (torch.zeros(ROWS, dm.WINDOW), torch.ones(ROWS, FRAMES))
    bundles = [
        ("segments-8-classes", Faulty((1, FRAMES, 8)), audio, ["audio"], "segments"),
        ("segments-rank-2", Faulty((FRAMES, dm.CLASSES)), audio, ["audio"], "segments"),
        ("segments-missing", Faulty((1, FRAMES, dm.CLASSES)), audio, ["audio"], "scores"),
        ("segments-nan", Faulty((1, FRAMES, dm.CLASSES), offset=float("nan")), audio, ["audio"], "segments"),
        ("embedding-short", Faulty((ROWS, 100), offset=1.0), embedding_inputs, ["waveform", "mask"], "embedding"),
        ("embedding-nan", Faulty((ROWS, dm.EMBEDDING), offset=float("nan")), embedding_inputs, ["waveform", "mask"],
         "embedding"),
    ]
    for name, module, args, inputs, output in bundles:
        model = dm.export(module.eval(), args, inputs, [output])
        bundle.write_bundle(out, name, model, metadata={"shortDescription": "A contract-breaking test bundle"})


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("small")
    p.add_argument("--weights", required=True)
    p.add_argument("--out", required=True)
    p = sub.add_parser("random")
    p.add_argument("--out", required=True)
    p = sub.add_parser("faulty")
    p.add_argument("--out", required=True)
    args = parser.parse_args()
    torch.set_num_threads(2)
    with torch.no_grad():
        if args.command == "small":
            export_small(args.weights, args.out)
        elif args.command == "faulty":
            export_faulty(args.out)
        else:
            export_random(args.out)


if __name__ == "__main__":
    sys.exit(main())
