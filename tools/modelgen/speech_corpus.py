"""Spoken sentences made in code, for training and checking the small speech model.

A closed vocabulary in English and Italian; sentences are random word sequences spoken by espeak-ng with a
voice, a variant, a rate and a pitch, resampled to 16 kHz by sox. Training and held-out speech use disjoint
voice variants; held-out sentences are new word combinations (a seeded generator different from training's).

The tokenizer is the multilingual Whisper vocabulary of tests/data/whisper (byte-level BPE), so the token ids
are the ones the engine decodes.
"""

import json
import os
import subprocess
import sys
import wave
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
TOKENIZER = os.path.join(REPO, "tests", "data", "whisper", "multilingual", "tokenizer.json")
RATE = 16000

WORDS = {
    "en": """
        one two three four five six seven eight nine ten eleven twelve twenty thirty forty fifty hundred
        monday tuesday wednesday thursday friday saturday sunday morning evening night today tomorrow
        red blue green yellow black white orange purple brown grey
        house garden window door table chair kitchen street river mountain forest city village market
        station school church bridge island ocean letter paper pencil basket bottle candle mirror
        doctor teacher farmer sister brother mother father child friend neighbour captain
        dog cat horse bird fish rabbit chicken monkey tiger elephant
        apple orange bread butter cheese coffee water sugar lemon tomato potato carrot
        open close carry paint follow remember visit answer listen travel wonder gather
        bring catch drive eat find give hold keep make read sing sleep speak swim take throw wash write
        big small happy quiet early late heavy simple strong gentle bright narrow
        above below behind inside between always never often slowly quickly
        """.split(),
    "it": """
        uno due tre quattro cinque sei sette otto nove dieci undici dodici venti trenta cento mille
        mattina sera notte oggi domani ieri settimana estate inverno autunno primavera
        rosso azzurro verde giallo nero bianco arancione viola grigio marrone
        casa giardino finestra porta tavolo sedia cucina strada fiume montagna bosco paese mercato
        stazione scuola chiesa ponte isola mare lettera carta matita cestino bottiglia candela specchio
        dottore maestro contadino sorella fratello madre padre bambino amico vicino capitano
        cane gatto cavallo uccello pesce coniglio pollo scimmia tigre elefante
        mela pane burro formaggio acqua zucchero limone pomodoro patata carota
        aprire chiudere portare dipingere seguire ricordare visitare rispondere ascoltare viaggiare
        cantare dormire parlare nuotare prendere lavare scrivere leggere mangiare trovare
        grande piccolo felice tranquillo presto tardi pesante semplice forte gentile lungo stretto
        sopra sotto dietro dentro sempre spesso lentamente subito
        """.split(),
}

# espeak-ng voices per language; the voice variants are split between training and held-out speech.
VOICES = {"en": ["en-us", "en-gb", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-gb-x-gbclan"], "it": ["it"]}
TRAIN_VARIANTS = ["m1", "m2", "m4", "m5", "m6", "m7", "f1", "f2", "f4", "klatt", "klatt2", "klatt4", "iven",
                  "john", "linda", "max", "steph", "paul", "robert", "anika"]
HELD_OUT_VARIANTS = ["m3", "f3", "klatt3", "steph3"]
# Many more variants for training only (never a held-out one): different formants, breathiness, pitch
# contours and speeds of espeak-ng's variant files. Robotic, whispered and distorted ones are left out.
MORE_TRAIN_VARIANTS = [
    "Alex", "Alicia", "Andrea", "Andy", "Annie", "Denis", "Diogo", "Gene", "Gene2", "Henrique", "Hugo", "Jacky",
    "Lee", "Marco", "Mario", "Michael", "Mike", "Nguyen", "RicishayMax", "RicishayMax2", "RicishayMax3", "Storm",
    "adam", "announcer", "antonio", "aunty", "belinda", "benjamin", "boris", "caleb", "david", "ed", "edward",
    "edward2", "f5", "fast", "grandma", "grandpa", "gustave", "iven2", "iven3", "iven4", "kaukovalta", "klatt5",
    "klatt6", "m8", "marcelo", "michel", "miguel", "norbert", "pablo", "pedro", "quincy", "rob", "sandro",
    "shelby", "steph2", "travis", "victor", "zac"]
ALL_TRAIN_VARIANTS = TRAIN_VARIANTS + MORE_TRAIN_VARIANTS


# --- tokenizer ------------------------------------------------------------------------------------------

def _bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, (chr(c) for c in cs)))


class Tokenizer:
    """Byte-level BPE encoding of single words (with their leading space) and the special token ids."""

    def __init__(self, path=TOKENIZER):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        self.vocab = data["model"]["vocab"]
        merges = data["model"]["merges"]
        self.ranks = {tuple(m.split(" ") if isinstance(m, str) else m): i for i, m in enumerate(merges)}
        self.byte_map = _bytes_to_unicode()
        self.added = {t["content"]: t["id"] for t in data.get("added_tokens", [])}
        self.inverse = {v: k for k, v in self.vocab.items()}

    def special(self, text):
        return self.added[text] if text in self.added else self.vocab[text]

    def encode_piece(self, piece):
        parts = [self.byte_map[b] for b in piece.encode("utf-8")]
        while len(parts) > 1:
            pairs = [(self.ranks.get((parts[i], parts[i + 1]), 1 << 30), i) for i in range(len(parts) - 1)]
            rank, i = min(pairs)
            if rank == 1 << 30:
                break
            parts = parts[:i] + [parts[i] + parts[i + 1]] + parts[i + 2:]
        return [self.vocab[p] for p in parts]

    def encode_words(self, words):
        ids = []
        for w in words:
            ids += self.encode_piece(" " + w)
        return ids


# --- speech ---------------------------------------------------------------------------------------------

def synthesize(text, voice, variant, rate_wpm, pitch, word_gap=0):
    """One utterance as float32 samples at 16 kHz, silence trimmed at both ends (threshold 1% of the peak)."""
    espeak = subprocess.run(["espeak-ng", "-v", f"{voice}+{variant}", "-s", str(rate_wpm), "-p", str(pitch),
                             "-g", str(word_gap), "--stdout", text], check=True, capture_output=True)
    return _resampled_and_trimmed(["-t", "wav"], espeak.stdout)[0]


def _resampled_and_trimmed(input_format, data):
    """espeak-ng's samples (`data`, read by sox as `input_format`) at 16 kHz, trimmed at both ends (threshold 1%
    of the peak), and where the kept part starts (in samples of the resampled audio)."""
    sox = subprocess.run(["sox", *input_format, "-", "-r", str(RATE), "-c", "1", "-e", "floating-point", "-b", "32",
                          "-t", "raw", "-"], input=data, check=True, capture_output=True)
    audio = np.frombuffer(sox.stdout, dtype="<f4").copy()
    loud = np.flatnonzero(np.abs(audio) > 0.01 * max(1e-6, np.abs(audio).max()))
    if len(loud) == 0:
        return audio[:0], 0
    first = max(0, loud[0] - 80)
    return audio[first:loud[-1] + 80], first


# espeak-ng's library, for the phoneme events it reports while it speaks (where each phoneme starts): the same
# engine as the command line, so the same samples for the same settings.
_ESPEAK = None
_PHONEME_EVENT, _END_OF_EVENTS = 7, 0


def _espeak():
    """The library, set up for synchronous output with phoneme events. It keeps global state, and a voice's
    settings linger into the next one's samples: one utterance per process (synthesize_all), as each run
    of the command line."""
    global _ESPEAK
    if _ESPEAK is None:
        import ctypes

        class Event(ctypes.Structure):
            class Id(ctypes.Union):
                _fields_ = [("number", ctypes.c_int), ("name", ctypes.c_char_p), ("string", ctypes.c_char * 8)]
            _fields_ = [("type", ctypes.c_int), ("unique_identifier", ctypes.c_uint), ("text_position", ctypes.c_int),
                        ("length", ctypes.c_int), ("audio_position", ctypes.c_int), ("sample", ctypes.c_int),
                        ("user_data", ctypes.c_void_p), ("id", Id)]

        lib = ctypes.CDLL("libespeak-ng.so.1")
        callback_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int,
                                         ctypes.POINTER(Event))
        state = {"chunks": [], "phonemes": []}

        def heard(wav, count, events):
            if count > 0:
                state["chunks"].append(np.ctypeslib.as_array(wav, shape=(count,)).copy())
            i = 0
            while events[i].type != _END_OF_EVENTS:
                if events[i].type == _PHONEME_EVENT:
                    state["phonemes"].append((events[i].sample, events[i].id.string.decode("utf-8", "replace")))
                i += 1
            return 0

        synchronous, phoneme_events, keep_process = 2, 0x0001, 0x8000
        rate = lib.espeak_Initialize(synchronous, 0, None, phoneme_events | keep_process)
        if rate <= 0:
            raise RuntimeError("espeak-ng's library did not start (package libespeak-ng1)")
        callback = callback_type(heard)
        lib.espeak_SetSynthCallback(callback)
        _ESPEAK = (lib, rate, state, callback)
    return _ESPEAK


def synthesize_with_phonemes(text, voice, variant, rate_wpm, pitch, word_gap=0):
    """As synthesize, and where each phoneme starts: (audio, [(seconds into the trimmed audio, phoneme)]),
    pauses as phonemes starting with "_"."""
    lib, rate, state, _ = _espeak()
    state["chunks"], state["phonemes"] = [], []
    name = f"{voice}+{variant}".encode()
    if lib.espeak_ng_SetVoiceByName(name) != 0:
        # As the command line does: a name it cannot find is taken as a language (en-gb+m3 gives the
        # language's default voice, the variant unused).
        import ctypes

        class VoiceProperties(ctypes.Structure):
            _fields_ = [("name", ctypes.c_char_p), ("languages", ctypes.c_char_p), ("identifier", ctypes.c_char_p),
                        ("gender", ctypes.c_ubyte), ("age", ctypes.c_ubyte), ("variant", ctypes.c_ubyte),
                        ("xx1", ctypes.c_ubyte), ("score", ctypes.c_int), ("spare", ctypes.c_void_p)]

        if lib.espeak_ng_SetVoiceByProperties(ctypes.byref(VoiceProperties(languages=name))) != 0:
            raise RuntimeError(f"espeak-ng has no voice {voice}+{variant}")
    rate_parameter, pitch_parameter, gap_parameter = 1, 3, 7
    lib.espeak_SetParameter(rate_parameter, int(rate_wpm), 0)
    lib.espeak_SetParameter(pitch_parameter, int(pitch), 0)
    lib.espeak_SetParameter(gap_parameter, int(word_gap), 0)
    data = text.encode("utf-8")
    utf8, phoneme_input, end_pause, by_character = 1, 0x100, 0x1000, 1  # as the command line speaks
    if lib.espeak_Synth(data, len(data) + 1, 0, by_character, 0, utf8 | phoneme_input | end_pause, None, None) != 0:
        raise RuntimeError(f"espeak-ng could not speak {text!r}")
    lib.espeak_Synchronize()
    pcm = np.concatenate(state["chunks"]) if state["chunks"] else np.zeros(0, dtype=np.int16)
    audio, first = _resampled_and_trimmed(["-t", "raw", "-r", str(rate), "-e", "signed", "-b", "16", "-c", "1"],
                                          pcm.astype("<i2").tobytes())
    if len(audio) == 0:
        return audio, []
    return audio, [(sample / rate - first / RATE, name) for sample, name in state["phonemes"]]


def _serve_phonemes():
    """A synthesis server (`speech_corpus.py --serve-phonemes`): reads pickled (text, voice, variant, rate,
    pitch, word gap) requests from stdin and answers each with the pickled result of synthesize_with_phonemes,
    made in a process forked for that utterance alone from this small one (not from the caller, which may
    hold gigabytes of speech)."""
    import pickle
    import struct
    source, sink = sys.stdin.buffer, sys.stdout.buffer
    while True:
        header = source.read(8)
        if len(header) < 8:
            return
        request = pickle.loads(source.read(struct.unpack("<Q", header)[0]))
        read_end, write_end = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(read_end)
            try:
                answer = pickle.dumps(synthesize_with_phonemes(*request))
            except Exception as error:  # noqa: BLE001 - carried to the caller
                answer = pickle.dumps(error)
            with os.fdopen(write_end, "wb") as out:
                out.write(answer)
            os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as result:
            answer = result.read()
        os.waitpid(child, 0)
        sink.write(struct.pack("<Q", len(answer)) + answer)
        sink.flush()


def _speak_with_phonemes_all(utterances, threads):
    import pickle
    import struct
    servers = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve-phonemes"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE) for _ in range(max(1, threads))]

    def run(k):
        server = servers[k]
        for u in utterances[k::len(servers)]:
            request = pickle.dumps((u.text(), u.voice, u.variant, u.rate_wpm, u.pitch, getattr(u, "word_gap", 0)))
            server.stdin.write(struct.pack("<Q", len(request)) + request)
            server.stdin.flush()
            header = server.stdout.read(8)
            if len(header) < 8:
                raise RuntimeError("the speech synthesis server stopped")
            answer = pickle.loads(server.stdout.read(struct.unpack("<Q", header)[0]))
            if isinstance(answer, Exception):
                raise answer
            u.audio, u.phonemes = answer

    try:
        with ThreadPoolExecutor(len(servers)) as pool:
            list(pool.map(run, range(len(servers))))
    finally:
        for server in servers:
            server.stdin.close()
            server.wait()


class Utterance:
    def __init__(self, language, words, voice, variant, rate_wpm, pitch):
        self.language, self.words = language, words
        self.voice, self.variant, self.rate_wpm, self.pitch = voice, variant, rate_wpm, pitch
        self.word_gap = 0
        self.audio = None

    def text(self):
        return " ".join(self.words)


def random_utterances(count, variants, seed, min_words=3, max_words=7, languages=("en", "it"), wide=False):
    """Random sentences with random voices. `wide` spreads the rate and pitch further and adds pauses between
    words now and then (for training speech; the held-out files keep the narrower draw of their seed)."""
    rng = np.random.default_rng(seed)
    out = []
    for i in range(count):
        language = languages[i % len(languages)]
        words = list(rng.choice(WORDS[language], size=int(rng.integers(min_words, max_words + 1))))
        voice = VOICES[language][int(rng.integers(len(VOICES[language])))]
        variant = variants[int(rng.integers(len(variants)))]
        if wide:
            u = Utterance(language, words, voice, variant, int(rng.integers(115, 215)), int(rng.integers(15, 86)))
            u.word_gap = int(rng.integers(1, 6)) if rng.random() < 0.25 else 0
        else:
            u = Utterance(language, words, voice, variant, int(rng.integers(130, 200)), int(rng.integers(30, 71)))
        out.append(u)
    return out


def synthesize_all(utterances, threads=4, phonemes=False):
    """Speaks every utterance (u.audio); with `phonemes` also where each phoneme starts (u.phonemes, see
    synthesize_with_phonemes), through the library in processes of their own. Utterances with less than
    0.1 s of sound are left out."""
    if phonemes:
        _speak_with_phonemes_all(utterances, threads)
        return [u for u in utterances if len(u.audio) > RATE // 10]

    def run(u):
        u.audio = synthesize(u.text(), u.voice, u.variant, u.rate_wpm, u.pitch, getattr(u, "word_gap", 0))
        return u
    with ThreadPoolExecutor(threads) as pool:
        return [u for u in pool.map(run, utterances) if len(u.audio) > RATE // 10]


def word_lexicon(threads=4):
    """Each word's phonemes as espeak-ng says it alone with each voice: {(voice, word): [phoneme names]}
    (pauses left out). The names are those of the phoneme events, so a sentence's events align with them."""
    words = [Utterance(language, [w], voice, "m1", 160, 50)
             for language, voices in VOICES.items() for voice in voices for w in WORDS[language]]
    _speak_with_phonemes_all(words, threads)
    return {(u.voice, u.words[0]): [name for _, name in u.phonemes if not name.startswith("_")] for u in words}


def word_starts(u, lexicon, worst=0.35):
    """Where each of u's words starts (seconds into u.audio): the sentence's phoneme events aligned, with
    the fewest edits, to its words' phonemes said alone (words run into each other, so a few differ).
    None where more than `worst` of the phonemes do not match or a word gets none."""
    spoken = [(t, name) for t, name in u.phonemes if not name.startswith("_")]
    planned = [(k, name) for k, w in enumerate(u.words) for name in lexicon[(u.voice, w)]]
    rows, columns = len(spoken), len(planned)
    if rows == 0 or columns == 0:
        return None
    cost = np.zeros((rows + 1, columns + 1), dtype=np.int32)
    cost[:, 0] = np.arange(rows + 1)
    cost[0, :] = np.arange(columns + 1)
    for i in range(1, rows + 1):
        name = spoken[i - 1][1]
        previous, row = cost[i - 1], cost[i]
        for j in range(1, columns + 1):
            row[j] = min(previous[j - 1] + (planned[j - 1][1] != name), previous[j] + 1, row[j - 1] + 1)
    if cost[rows, columns] > worst * max(rows, columns):
        return None
    starts = [None] * len(u.words)
    i, j = rows, columns
    while i > 0 and j > 0:  # back along one best path: a spoken phoneme paired with a planned one is its word's
        if cost[i, j] == cost[i - 1, j - 1] + (planned[j - 1][1] != spoken[i - 1][1]):
            starts[planned[j - 1][0]] = spoken[i - 1][0]
            i, j = i - 1, j - 1
        elif cost[i, j] == cost[i - 1, j] + 1:
            i -= 1
        else:
            j -= 1
    if any(s is None for s in starts) or any(b <= a for a, b in zip(starts, starts[1:])):
        return None
    return starts


def _word_starts_of(span):
    first, last = span
    return [word_starts(u, _ALIGNING[1]) for u in _ALIGNING[0][first:last]]


_ALIGNING = None


def word_starts_all(utterances, lexicon, processes=4):
    """word_starts of every utterance (u.word_start_times), in forked processes that share the speech."""
    global _ALIGNING
    import multiprocessing
    _ALIGNING = (utterances, lexicon)
    step = max(1, -(-len(utterances) // (4 * max(1, processes))))
    spans = [(first, min(len(utterances), first + step)) for first in range(0, len(utterances), step)]
    try:
        with multiprocessing.get_context("fork").Pool(max(1, processes)) as pool:
            for (first, last), starts in zip(spans, pool.map(_word_starts_of, spans)):
                for u, s in zip(utterances[first:last], starts):
                    u.word_start_times = s
    finally:
        _ALIGNING = None


def write_wav(path, samples):
    pcm = np.clip(np.round(np.asarray(samples) * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


if __name__ == "__main__" and sys.argv[1:] == ["--serve-phonemes"]:
    _serve_phonemes()
