"""The Whisper family as PyTorch modules shaped exactly like the engine's model contract.

Four models, each taking and returning the features the speech engine feeds and reads:

  AudioEncoder      "melspectrogram_features" [1, M, 1, 3000] -> "encoder_output_embeds" [1, D, 1, 1500]
  TextDecoder       one decoding step against an external self-attention key/value cache:
                    "input_ids" [1] i32, "cache_length" [1] i32, "key_cache"/"value_cache" [1, E, 1, L],
                    "kv_cache_update_mask" [1, L] i32, "encoder_output_embeds" [1, D, 1, 1500],
                    "decoder_key_padding_mask" [1, L]
                    -> "logits" [1, 1, V], "key_cache_updates"/"value_cache_updates" [1, E, 1, 1],
                       optionally "alignment_heads_weights" [1, 1500]
  TextDecoderContextPrefill
                    "task" [1] i32 (0 transcribe, 1 translate), "language" [1] i32 (the language token)
                    -> "key_cache_prefill"/"value_cache_prefill" [1, E, 1, 3]

E = layers * D: the caches hold every layer's keys (or values) stacked along dimension 1. Float features are
16-bit floats in the shipped form (`half_io=True`); the arithmetic inside is 32-bit. The same weights can be
exported with 32-bit float features to check the runtime's arithmetic tightly.

The architecture follows Whisper's: a two-convolution front end with GELU, sinusoidal positions and pre-norm
transformer blocks in the encoder; learned positions, causal self-attention, cross-attention to the audio and
an output projection tied to the token embedding in the decoder.
"""

import math
from dataclasses import dataclass, field

import torch
from torch import nn
import torch.nn.functional as F

N_AUDIO_CTX = 1500
N_MEL_FRAMES = 3000
N_TEXT_CTX = 448
PREFILL_POSITIONS = 3  # start of transcript, language, task


@dataclass(frozen=True)
class SpecialTokens:
    start_of_transcript: int
    translate: int
    transcribe: int
    english: int
    no_timestamps: int
    time_begin: int
    end_of_text: int


MULTILINGUAL_TOKENS = SpecialTokens(50258, 50358, 50359, 50259, 50363, 50364, 50257)
MULTILINGUAL_V3_TOKENS = SpecialTokens(50258, 50359, 50360, 50259, 50364, 50365, 50257)
ENGLISH_TOKENS = SpecialTokens(50257, 50357, 50358, 50258, 50362, 50363, 50256)


@dataclass(frozen=True)
class WhisperDims:
    n_mels: int
    width: int
    heads: int
    encoder_layers: int
    decoder_layers: int
    vocab: int
    cache_length: int = 224
    tokens: SpecialTokens = MULTILINGUAL_TOKENS
    alignment_heads: tuple = field(default=())

    def alignment(self):
        """(layer, head) pairs averaged into "alignment_heads_weights": by default the upper half's heads,
        one per layer, like the trained models' pick of late cross-attention heads."""
        if self.alignment_heads:
            return list(self.alignment_heads)
        first = self.decoder_layers // 2
        return [(layer, (layer * 3) % self.heads) for layer in range(first, self.decoder_layers)]


VARIANTS = {
    # Small enough to generate and run in well under a second; the shapes of the real contract.
    "test": WhisperDims(n_mels=80, width=64, heads=4, encoder_layers=2, decoder_layers=2, vocab=51865),
    "test-en": WhisperDims(n_mels=80, width=64, heads=4, encoder_layers=2, decoder_layers=2, vocab=51864,
                           tokens=ENGLISH_TOKENS),
    "test-v3": WhisperDims(n_mels=128, width=64, heads=4, encoder_layers=2, decoder_layers=2, vocab=51866,
                           tokens=MULTILINGUAL_V3_TOKENS),
    # The sizes of Whisper tiny and base (benchmarks).
    "tiny": WhisperDims(n_mels=80, width=384, heads=6, encoder_layers=4, decoder_layers=4, vocab=51865),
    "base": WhisperDims(n_mels=80, width=512, heads=8, encoder_layers=6, decoder_layers=6, vocab=51865),
}


def sinusoids(length, channels, max_timescale=10000):
    log_timescale_increment = math.log(max_timescale) / (channels // 2 - 1)
    inv_timescales = torch.exp(-log_timescale_increment * torch.arange(channels // 2))
    scaled_time = torch.arange(length)[:, None] * inv_timescales[None, :]
    return torch.cat([torch.sin(scaled_time), torch.cos(scaled_time)], dim=1)


class Attention(nn.Module):
    def __init__(self, width, heads):
        super().__init__()
        self.heads = heads
        # Whisper scales queries and keys by d^-1/4 each before their product, rather than the [T, S]
        # scores by d^-1/2 after it: far fewer multiplications, and the exported graph keeps the
        # MatMul -> (mask) -> Softmax -> MatMul chain unbroken. A constant, not a traced shape computation.
        self.scale = (width // heads) ** -0.25
        self.query = nn.Linear(width, width)
        self.key = nn.Linear(width, width, bias=False)
        self.value = nn.Linear(width, width)
        self.out = nn.Linear(width, width)

    def split(self, x):  # [B, T, W] -> [B, H, T, W/H]
        b, t, w = x.shape
        return x.view(b, t, self.heads, w // self.heads).transpose(1, 2)

    def merge(self, x):  # [B, H, T, W/H] -> [B, T, W]
        b, h, t, d = x.shape
        return x.transpose(1, 2).reshape(b, t, h * d)

    def attend(self, q, k, v, mask=None):
        """q [B, H, T, d], k and v [B, H, S, d]; returns the merged output and the attention weights."""
        scores = torch.matmul(q * self.scale, k.transpose(-1, -2) * self.scale)
        if mask is not None:
            scores = scores + mask
        weights = torch.softmax(scores, dim=-1)
        return self.out(self.merge(torch.matmul(weights, v))), weights


class EncoderBlock(nn.Module):
    def __init__(self, width, heads):
        super().__init__()
        self.attn_ln = nn.LayerNorm(width)
        self.attn = Attention(width, heads)
        self.mlp_ln = nn.LayerNorm(width)
        self.mlp = nn.Sequential(nn.Linear(width, 4 * width), nn.GELU(), nn.Linear(4 * width, width))

    def forward(self, x):
        h = self.attn_ln(x)
        a = self.attn
        out, _ = a.attend(a.split(a.query(h)), a.split(a.key(h)), a.split(a.value(h)))
        x = x + out
        return x + self.mlp(self.mlp_ln(x))


class AudioEncoder(nn.Module):
    def __init__(self, dims: WhisperDims, half_io=True):
        super().__init__()
        self.half_io = half_io
        w = dims.width
        self.conv1 = nn.Conv1d(dims.n_mels, w, kernel_size=3, padding=1)
        self.conv2 = nn.Conv1d(w, w, kernel_size=3, stride=2, padding=1)
        self.register_buffer("positional_embedding", sinusoids(N_AUDIO_CTX, w))
        self.blocks = nn.ModuleList(EncoderBlock(w, dims.heads) for _ in range(dims.encoder_layers))
        self.ln_post = nn.LayerNorm(w)

    def forward(self, melspectrogram_features):
        x = melspectrogram_features.float().squeeze(2)  # [1, M, 3000]
        x = F.gelu(self.conv1(x))
        x = F.gelu(self.conv2(x))  # [1, W, 1500]
        x = x.transpose(1, 2) + self.positional_embedding
        for block in self.blocks:
            x = block(x)
        x = self.ln_post(x).transpose(1, 2).unsqueeze(2)  # [1, W, 1, 1500]
        return x.half() if self.half_io else x


class DecoderBlock(nn.Module):
    def __init__(self, width, heads):
        super().__init__()
        self.attn_ln = nn.LayerNorm(width)
        self.attn = Attention(width, heads)
        self.cross_attn_ln = nn.LayerNorm(width)
        self.cross_attn = Attention(width, heads)
        self.mlp_ln = nn.LayerNorm(width)
        self.mlp = nn.Sequential(nn.Linear(width, 4 * width), nn.GELU(), nn.Linear(4 * width, width))

    def self_attention_step(self, x, layer_keys, layer_values, update_mask, padding_mask):
        """One position against the cache. x [1, 1, W]; layer caches [1, W, L]; masks [1, L].
        Returns the output and this position's key and value ([1, W])."""
        a = self.attn
        h = self.attn_ln(x)
        q, k, v = a.query(h), a.key(h), a.value(h)  # [1, 1, W]
        k_col, v_col = k.transpose(1, 2), v.transpose(1, 2)  # [1, W, 1]
        # The current position goes where the update mask is 1; the rest comes from the cache.
        keys = layer_keys * (1.0 - update_mask[:, None, :]) + k_col * update_mask[:, None, :]
        values = layer_values * (1.0 - update_mask[:, None, :]) + v_col * update_mask[:, None, :]
        keys = a.split(keys.transpose(1, 2))  # [1, H, L, d]
        values = a.split(values.transpose(1, 2))
        out, _ = a.attend(a.split(q), keys, values, padding_mask[:, None, None, :])
        return x + out, k[:, 0, :], v[:, 0, :]

    def cross_attention(self, x, audio):
        a = self.cross_attn
        h = self.cross_attn_ln(x)
        out, weights = a.attend(a.split(a.query(h)), a.split(a.key(audio)), a.split(a.value(audio)))
        return x + out, weights  # weights [1, H, T, 1500]

    def mlp_step(self, x):
        return x + self.mlp(self.mlp_ln(x))


class DecoderWeights(nn.Module):
    """The decoder's parameters, shared by the step model and the prefill model."""

    def __init__(self, dims: WhisperDims):
        super().__init__()
        self.dims = dims
        self.token_embedding = nn.Embedding(dims.vocab, dims.width)
        nn.init.normal_(self.token_embedding.weight, std=0.02)
        self.positional_embedding = nn.Parameter(torch.randn(N_TEXT_CTX, dims.width) * 0.01)
        self.blocks = nn.ModuleList(DecoderBlock(dims.width, dims.heads) for _ in range(dims.decoder_layers))
        self.ln = nn.LayerNorm(dims.width)

    def embed(self, ids):
        """Token embedding rows of `ids` (int64)."""
        return self.token_embedding(ids)

    def logits(self, x):
        """[1, 1, V] logits of the final state x [1, 1, W]: the output projection tied to the embedding.
        The embedding [V, W] times the state as a column: no transposed copy of the embedding in the graph."""
        w = self.dims.width
        return torch.matmul(self.token_embedding.weight, x.reshape(w, 1)).reshape(1, 1, self.dims.vocab)


class TextDecoder(nn.Module):
    def __init__(self, weights: DecoderWeights, half_io=True, alignment=True):
        super().__init__()
        self.weights = weights
        self.half_io = half_io
        self.alignment = alignment

    def forward(self, input_ids, cache_length, key_cache, value_cache, kv_cache_update_mask,
                encoder_output_embeds, decoder_key_padding_mask):
        wt = self.weights
        dims = wt.dims
        w = dims.width
        x = wt.embed(input_ids.long()) + wt.positional_embedding[cache_length.long()]
        x = x.unsqueeze(0)  # [1, 1, W]
        audio = encoder_output_embeds.float().squeeze(2).transpose(1, 2)  # [1, 1500, W]
        keys_in = key_cache.float().squeeze(2)  # [1, E, L]
        values_in = value_cache.float().squeeze(2)
        update_mask = kv_cache_update_mask.float()
        padding_mask = decoder_key_padding_mask.float()
        new_keys, new_values, alignment = [], [], []
        heads_by_layer = {}
        for layer, head in dims.alignment():
            heads_by_layer.setdefault(layer, []).append(head)
        for i, block in enumerate(wt.blocks):
            x, k, v = block.self_attention_step(x, keys_in[:, i * w:(i + 1) * w, :],
                                                values_in[:, i * w:(i + 1) * w, :], update_mask, padding_mask)
            new_keys.append(k)
            new_values.append(v)
            x, cross_weights = block.cross_attention(x, audio)
            for head in heads_by_layer.get(i, []):
                alignment.append(cross_weights[:, head, 0, :])  # [1, 1500]
            x = block.mlp_step(x)
        x = wt.ln(x)
        logits = wt.logits(x)
        key_updates = torch.cat(new_keys, dim=1)[:, :, None, None]  # [1, E, 1, 1]
        value_updates = torch.cat(new_values, dim=1)[:, :, None, None]
        outputs = [logits, key_updates, value_updates]
        if self.alignment:
            outputs.append(torch.stack(alignment, dim=0).mean(dim=0))  # [1, 1500]
        if self.half_io:
            outputs = [o.half() for o in outputs]
        return tuple(outputs)


class TextDecoderContextPrefill(nn.Module):
    """The self-attention cache of the prompt start (start of transcript, language, task), computed by the
    decoder's own layers from the tokens alone: the prompt start attends to itself causally and the
    cross-attention is left out, so the result depends on the task and the language only."""

    def __init__(self, weights: DecoderWeights, half_io=True):
        super().__init__()
        self.weights = weights
        self.half_io = half_io
        t = weights.dims.tokens
        self.register_buffer("start_token", torch.tensor([t.start_of_transcript], dtype=torch.long))
        self.register_buffer("task_tokens", torch.tensor([t.transcribe, t.translate], dtype=torch.long))
        causal = torch.full((PREFILL_POSITIONS, PREFILL_POSITIONS), -10000.0).triu(1)
        self.register_buffer("causal_mask", causal)

    def forward(self, task, language):
        wt = self.weights
        tokens = torch.cat([self.start_token, language.long(), self.task_tokens[task.long()]])  # [3]
        x = wt.embed(tokens) + wt.positional_embedding[:PREFILL_POSITIONS]
        x = x.unsqueeze(0)  # [1, 3, W]
        keys, values = [], []
        for block in wt.blocks:
            a = block.attn
            h = block.attn_ln(x)
            k, v = a.key(h), a.value(h)  # [1, 3, W]
            keys.append(k)
            values.append(v)
            out, _ = a.attend(a.split(a.query(h)), a.split(k), a.split(v), self.causal_mask)
            x = x + out
            x = block.mlp_step(x)
        key_prefill = torch.cat(keys, dim=2).transpose(1, 2).unsqueeze(2)  # [1, E, 1, 3]
        value_prefill = torch.cat(values, dim=2).transpose(1, 2).unsqueeze(2)
        if self.half_io:
            return key_prefill.half(), value_prefill.half()
        return key_prefill, value_prefill


def build(dims: WhisperDims, seed: int):
    """The encoder and the decoder weights of one variant, deterministic for a seed."""
    torch.manual_seed(seed)
    encoder = AudioEncoder(dims)
    decoder = DecoderWeights(dims)
    encoder.eval()
    decoder.eval()
    return encoder, decoder


def encoder_flops(dims: WhisperDims):
    """Multiply-adds counted twice: the useful arithmetic of one 30 s window."""
    w, t = dims.width, N_AUDIO_CTX
    conv = 2 * (N_MEL_FRAMES * dims.n_mels * w * 3 + t * w * w * 3)
    per_layer = 2 * (4 * t * w * w + 2 * t * t * w + 8 * t * w * w)
    return conv + dims.encoder_layers * per_layer


def decoder_step_flops(dims: WhisperDims):
    w, l, a = dims.width, dims.cache_length, N_AUDIO_CTX
    per_layer = 2 * (4 * w * w + 2 * l * w  # self-attention
                     + 2 * w * w + 2 * a * w * w + 2 * a * w  # cross-attention (keys and values of the audio)
                     + 8 * w * w)
    return dims.decoder_layers * per_layer + 2 * w * dims.vocab
