#!/usr/bin/env python3
"""Pellovani's song synthesiser.

Writes one of the four background songs of the application as a 16-bit stereo
WAV file. Everything is made here from sines and noise: an additive piano with
inharmonic, individually decaying partials, a small FM electric piano, a
detuned pad, plucks, bells, a whistle lead, bass and a soft drum kit, mixed
through a convolution reverb and brought to about -16 LUFS (ITU-R BS.1770
K-weighting with the 400 ms gated measure).

The melodies and voicings are written out by a deterministic composer: a
fixed seed per song, so every build gives the same bytes.

usage: songsynth.py NAME OUTPUT.wav
"""

import sys
import wave

import numpy as np

SR = 44100
MAJOR = [0, 2, 4, 5, 7, 9, 11]


def hz(midi):
    return 440.0 * 2.0 ** ((midi - 69) / 12.0)


# ---------------------------------------------------------------- instruments

class Voices:
    """Renders notes, caching identical ones (melodies and patterns repeat)."""

    def __init__(self, seed):
        self.cache = {}
        self.rng = np.random.RandomState(seed)

    def note(self, kind, midi, dur, vel):
        key = (kind, midi, round(dur, 4), round(vel, 3))
        if key not in self.cache:
            self.cache[key] = getattr(self, kind)(midi, dur, vel) * vel
        return self.cache[key]

    @staticmethod
    def _t(seconds):
        return np.arange(int(seconds * SR)) / SR

    @staticmethod
    def _release(n_total, n_on, release_s):
        env = np.ones(n_total)
        n_rel = n_total - n_on
        if n_rel > 0:
            env[n_on:] = np.exp(-np.arange(n_rel) / (release_s * SR) * 5.0)
        return env

    def piano(self, midi, dur, vel):
        f0 = hz(midi)
        ring = min(dur + 0.6, 7.0)
        t = self._t(ring)
        out = np.zeros_like(t)
        t1 = 3.2 * 2.0 ** (-(midi - 60) / 18.0)
        brightness = 0.6 + 0.5 * vel
        for n in range(1, 11):
            fn = n * f0 * np.sqrt(1.0 + 0.00035 * n * n)
            if fn > 12000:
                break
            amp = brightness ** (n - 1) / n ** 1.1
            decay = t1 / (1.0 + 0.7 * (n - 1))
            env = np.exp(-t / decay)
            # Two strings a fraction of a cent apart beat slowly: the warmth of a real unison.
            out += amp * env * 0.5 * (np.sin(2 * np.pi * fn * 1.0003 * t)
                                      + np.sin(2 * np.pi * fn * 0.9997 * t + 0.3 * n))
        attack = np.minimum(1.0, t / 0.004)
        out *= attack * self._release(len(t), int(dur * SR), 0.35)
        return out * 0.35

    def epiano(self, midi, dur, vel):
        f0 = hz(midi)
        ring = min(dur + 0.5, 5.0)
        t = self._t(ring)
        index = (0.6 + 1.4 * vel) * np.exp(-t / 0.35)
        body = np.sin(2 * np.pi * f0 * t + index * np.sin(2 * np.pi * f0 * t))
        tine = 0.12 * np.sin(2 * np.pi * f0 * 4.0 * t) * np.exp(-t / 0.12)
        env = np.exp(-t / (2.2 * 2.0 ** (-(midi - 60) / 24.0)))
        out = (body + tine) * env * np.minimum(1.0, t / 0.003)
        out *= self._release(len(t), int(dur * SR), 0.25)
        return out * 0.3

    def pad(self, midi, dur, vel):
        f0 = hz(midi)
        t = self._t(dur + 1.6)
        out = np.zeros_like(t)
        for cents in (-7.0, 0.0, 6.0):
            f = f0 * 2.0 ** (cents / 1200.0)
            for n in range(1, 7):
                out += np.sin(2 * np.pi * f * n * t + n * cents) / n ** 1.6
        # Slow swell: a pad breathes in, never plucks.
        attack = np.minimum(1.0, t / 0.9)
        swell = 1.0 + 0.08 * np.sin(2 * np.pi * 0.2 * t)
        out *= attack * swell * self._release(len(t), int(dur * SR), 1.2)
        return out * 0.045

    def pluck(self, midi, dur, vel):
        f0 = hz(midi)
        t = self._t(min(dur + 0.3, 1.5))
        out = np.zeros_like(t)
        for n in range(1, 9):
            out += np.sin(2 * np.pi * f0 * n * t) / n * np.exp(-t * (4.0 + 3.0 * n))
        out *= np.minimum(1.0, t / 0.002)
        out *= self._release(len(t), int(dur * SR), 0.08)
        return out * 0.22

    def bell(self, midi, dur, vel):
        f0 = hz(midi)
        t = self._t(1.8)
        out = np.zeros_like(t)
        for ratio, amp, decay in ((1.0, 1.0, 0.9), (2.0, 0.35, 0.5), (3.0, 0.12, 0.3),
                                  (4.07, 0.08, 0.15)):
            out += amp * np.sin(2 * np.pi * f0 * ratio * t) * np.exp(-t / decay)
        out *= np.minimum(1.0, t / 0.002)
        return out * 0.2

    def whistle(self, midi, dur, vel):
        f0 = hz(midi)
        t = self._t(dur + 0.15)
        depth = 0.004 * np.clip((t - 0.18) / 0.3, 0.0, 1.0)
        phase = 2 * np.pi * f0 * t + depth * f0 / 5.5 * np.sin(2 * np.pi * 5.5 * t)
        out = np.sin(phase) + 0.08 * np.sin(2 * phase)
        out += 0.015 * self.rng.randn(len(t)) * np.exp(-t / 0.05)
        out *= np.minimum(1.0, t / 0.035) * self._release(len(t), int(dur * SR), 0.1)
        return out * 0.16

    def bass(self, midi, dur, vel):
        f0 = hz(midi)
        t = self._t(dur + 0.12)
        out = np.sin(2 * np.pi * f0 * t) + 0.35 * np.sin(4 * np.pi * f0 * t) \
            + 0.1 * np.sin(6 * np.pi * f0 * t)
        env = 0.75 + 0.25 * np.exp(-t / 0.15)
        out *= env * np.minimum(1.0, t / 0.008) * self._release(len(t), int(dur * SR), 0.06)
        return out * 0.3

    def kick(self, midi, dur, vel):
        t = self._t(0.35)
        freq = 48.0 + 70.0 * np.exp(-t / 0.04)
        phase = 2 * np.pi * np.cumsum(freq) / SR
        return np.sin(phase) * np.exp(-t / 0.12) * 0.55

    def _noise(self, seconds, decay, smooth):
        t = self._t(seconds)
        noise = self.rng.randn(len(t))
        if smooth:
            noise = noise - np.convolve(noise, np.ones(smooth) / smooth, mode="same")
        return noise * np.exp(-t / decay)

    def hat(self, midi, dur, vel):
        return self._noise(0.08, 0.018, 4) * 0.05

    def shaker(self, midi, dur, vel):
        n = self._noise(0.09, 0.03, 6)
        n *= np.minimum(1.0, np.arange(len(n)) / (0.012 * SR))
        return n * 0.025

    def clap(self, midi, dur, vel):
        out = np.zeros(int(0.25 * SR))
        for k, offset in enumerate((0.0, 0.011, 0.022)):
            burst = self._noise(0.2, 0.05 if k == 2 else 0.008, 3)
            start = int(offset * SR)
            n = min(len(out) - start, len(burst))
            out[start:start + n] += burst[:n]
        return out * 0.07


# ---------------------------------------------------------------- composer

class Key:
    def __init__(self, root):
        self.root = root

    def degree(self, d):
        return self.root + MAJOR[d % 7] + 12 * (d // 7)

    def chord_tones(self, degree, seventh=False):
        steps = (0, 2, 4, 6) if seventh else (0, 2, 4)
        return [self.degree(degree + s) for s in steps]

    def scale_near(self, lo, hi):
        return [m for m in range(lo, hi + 1) if (m - self.root) % 12 in MAJOR]


def nearest(candidates, target):
    return min(candidates, key=lambda m: (abs(m - target), m))


def compose_phrase(rng, key, chords_at, start, rhythm, lo, hi, prev, contour, cadence):
    """One melodic phrase: chord tones on strong beats, steps in between."""
    notes = []
    scale = key.scale_near(lo, hi)
    beat = start
    count = sum(1 for d in rhythm if d > 0)
    index = 0
    for d in rhythm:
        if d < 0:
            beat += -d
            continue
        degree, seventh = chords_at(beat)
        tones = [m + 12 * o for m in key.chord_tones(degree, seventh) for o in (-2, -1, 0, 1, 2)]
        tones = [m for m in tones if lo <= m <= hi]
        arc = contour * np.sin(np.pi * (index + 0.5) / count)
        target = prev + (arc - (prev - (lo + hi) / 2) * 0.15) * 2.0
        strong = abs(beat - round(beat)) < 1e-6 and (round(beat) % 2 == 0 or d >= 1.0)
        if index == count - 1 and cadence:
            pitch = nearest([m for m in tones if (m - key.degree(degree)) % 12 == 0] or tones,
                            prev)
        elif strong:
            pitch = nearest(tones, target)
        else:
            step = 1 if target >= prev else -1
            if rng.rand() < 0.25:
                step *= 2
            i = scale.index(nearest(scale, prev))
            pitch = scale[int(np.clip(i + step, 0, len(scale) - 1))]
        notes.append((beat, d, pitch))
        prev = pitch
        beat += d
        index += 1
    return notes, prev


def compose_melody(rng, key, progression, rhythms, lo, hi, start_pitch):
    """A melody over an 8-bar progression: phrases a, b, a', c (a' reuses a's rhythm)."""
    total = sum(beats for _, beats, _ in progression)

    def chords_at(beat):
        t = beat % total
        for degree, beats, seventh in progression:
            if t < beats - 1e-9:
                return degree, seventh
            t -= beats
        return progression[-1][0], progression[-1][2]

    phrase_beats = total / 4
    assert all(sum(abs(d) for d in r) == phrase_beats for r in rhythms)
    order = [0, 1, 0, 2]
    picks = [rhythms[rng.randint(len(rhythms))] for _ in range(3)]
    melody, prev = [], start_pitch
    for p, which in enumerate(order):
        contour = (3.0, -1.5, 2.0, -3.0)[p]
        notes, prev = compose_phrase(rng, key, chords_at, p * phrase_beats, picks[which],
                                     lo, hi, prev, contour, cadence=(p % 2 == 1))
        melody += notes
    return melody


# ---------------------------------------------------------------- mixing

class Mixer:
    def __init__(self, seconds, voices):
        self.dry = np.zeros((2, int(seconds * SR) + SR))
        self.send = np.zeros_like(self.dry)
        self.voices = voices

    def add(self, kind, midi, at, dur, vel=0.8, pan=0.0, reverb=0.3, gain=1.0):
        sig = self.voices.note(kind, midi, dur, vel) * gain
        start = int(at * SR)
        end = min(start + len(sig), self.dry.shape[1])
        if end <= start:
            return
        sig = sig[: end - start]
        left, right = np.cos((pan + 1) * np.pi / 4), np.sin((pan + 1) * np.pi / 4)
        for ch, g in ((0, left), (1, right)):
            self.dry[ch, start:end] += sig * g
            self.send[ch, start:end] += sig * g * reverb

    def render(self, seed, rt60, wet):
        rng = np.random.RandomState(seed)
        n_ir = int(rt60 * SR)
        t = np.arange(n_ir) / SR
        out = self.dry.copy()
        n = self.dry.shape[1] + n_ir
        size = 1 << (n - 1).bit_length()
        for ch in range(2):
            ir = rng.randn(n_ir) * np.exp(-6.9 * t / rt60)
            # Darker tail: high frequencies die first in a real room.
            ir = np.convolve(ir, np.ones(8) / 8, mode="same")
            ir[: int(0.018 * SR)] = 0.0
            ir /= np.sqrt(np.sum(ir ** 2))
            wet_sig = np.fft.irfft(np.fft.rfft(self.send[ch], size) * np.fft.rfft(ir, size), size)
            out[ch] += wet * wet_sig[: self.dry.shape[1]]
        return out


def k_weighted_loudness(x):
    """Integrated loudness in LUFS (ITU-R BS.1770-4), filters applied in the frequency domain."""
    n = x.shape[1]
    size = 1 << (n - 1).bit_length()
    f = np.fft.rfftfreq(size, 1.0 / SR)
    z = np.exp(-2j * np.pi * f / SR)

    def biquad(b, a):
        return (b[0] + b[1] * z + b[2] * z * z) / (a[0] + a[1] * z + a[2] * z * z)

    h = biquad((1.53512485958697, -2.69169618940638, 1.19839281085285),
               (1.0, -1.69065929318241, 0.73248077421585)) \
        * biquad((1.0, -2.0, 1.0), (1.0, -1.99004745483398, 0.99007225036621))
    weighted = np.fft.irfft(np.fft.rfft(x, size, axis=1) * h, size, axis=1)[:, :n]
    block, hop = int(0.4 * SR), int(0.1 * SR)
    power = np.cumsum(np.concatenate([[0.0], np.sum(weighted ** 2, axis=0)]))
    starts = np.arange(0, n - block, hop)
    ms = (power[starts + block] - power[starts]) / block
    ms = ms[ms > 0]
    loud = -0.691 + 10 * np.log10(ms)
    ms = ms[loud > -70]
    relative = -0.691 + 10 * np.log10(np.mean(ms)) - 10
    ms = ms[-0.691 + 10 * np.log10(ms) > relative]
    return -0.691 + 10 * np.log10(np.mean(ms))


def master(x, target_lufs=-16.0, ceiling=0.85):
    x = x * 10 ** ((target_lufs - k_weighted_loudness(x)) / 20)
    # Soft knee above 0.6: transients are rounded off, never clipped.
    a = np.abs(x)
    knee = 0.6
    over = a > knee
    x[over] = np.sign(x[over]) * (knee + (ceiling - knee) * np.tanh((a[over] - knee) / (ceiling - knee)))
    return x


def fade_tail(x, seconds):
    n = int(seconds * SR)
    x[:, -n:] *= np.linspace(1.0, 0.0, n) ** 2
    return x


def write_wav(path, x):
    pcm = np.clip(np.round(x.T * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes(pcm.tobytes())


# ---------------------------------------------------------------- the songs

def timeline(sections, progressions, beats_per_bar=4):
    """(section name, start beat, progression) for each 8-bar (or shorter) block."""
    out, beat = [], 0.0
    for name, prog_name, bars in sections:
        prog = progressions[prog_name]
        prog_bars = sum(b for _, b, _ in prog) / beats_per_bar
        reps = bars / prog_bars
        full = int(reps)
        for _ in range(full):
            out.append((name, beat, prog))
            beat += prog_bars * beats_per_bar
        if reps > full:
            part, left = [], (reps - full) * prog_bars * beats_per_bar
            for degree, b, seventh in prog:
                if left <= 0:
                    break
                part.append((degree, min(b, left), seventh))
                left -= b
            out.append((name, beat, part))
            beat += sum(b for _, b, _ in part)
    return out, beat


def chord_events(block_start, prog):
    beat = block_start
    for degree, beats, seventh in prog:
        yield beat, degree, beats, seventh
        beat += beats


def arrange(seed, bpm, progressions, sections):
    """Seconds per beat, the composer's random source, the blocks, the end time and a mixer."""
    spb = 60.0 / bpm
    blocks, total_beats = timeline(sections, progressions)
    mix = Mixer(total_beats * spb + 6.0, Voices(seed))
    return spb, np.random.RandomState(seed), blocks, total_beats * spb, mix


def finish(mix, seed, end, rt60, wet, tail, fade):
    """The room, then the last chord's ring cut and faded."""
    x = mix.render(seed, rt60, wet)
    return fade_tail(x[:, : int((end + tail) * SR)], fade)


def atmospheric_piano():
    seed, bpm, key = 11, 66.0, Key(62)             # D major
    progs = {
        "A": [(0, 4, True), (5, 4, True), (3, 4, True), (4, 4, False)] * 2,
        "B": [(5, 4, True), (3, 4, True), (0, 4, True), (4, 4, False),
              (1, 4, True), (3, 4, True), (4, 4, False), (4, 4, False)],
        "O": [(3, 4, True), (0, 8, True)],
    }
    sections = [("intro", "A", 4), ("a", "A", 8), ("b", "B", 8), ("a2", "A", 8),
                ("b2", "B", 8), ("outro", "O", 3)]
    spb, rng, blocks, end, mix = arrange(seed, bpm, progs, sections)
    rhythms = [[2, 1, 1, 3, -1], [-1, 1, 1, 1, 4], [3, 1, 2, 2], [1.5, 0.5, 2, 3, -1]]
    mel_a = compose_melody(rng, key, progs["A"], rhythms, 69, 88, 78)
    mel_b = compose_melody(rng, key, progs["B"], rhythms, 69, 88, 81)
    arp = [0, 1, 2, 3, 2, 1, 0, 1]
    for name, start, prog in blocks:
        for beat, degree, beats, seventh in chord_events(start, prog):
            tones = key.chord_tones(degree, seventh)
            root = key.degree(degree) - 24
            while root < 38:
                root += 12
            t = beat * spb
            mix.add("pad", root + 12, t, beats * spb, 0.7, -0.3, 0.6)
            for tone in tones[1:3]:
                mix.add("pad", tone, t, beats * spb, 0.6, 0.3, 0.6)
            if name == "intro":
                mix.add("piano", root, t, beats * spb, 0.5, -0.2, 0.5)
                continue
            mix.add("piano", root, t, beats * spb * 0.9, 0.55, -0.25, 0.45)
            voicing = [m + 12 for m in tones]
            for i in range(int(beats * 2)):
                note = voicing[arp[i % len(arp)] % len(voicing)]
                vel = 0.45 + 0.1 * (i % 4 == 0)
                mix.add("piano", note, t + i * spb / 2 + 0.004 * (i % 3), spb * 0.9, vel,
                        0.2 - 0.1 * (i % 2), 0.45)
        if name in ("a", "b", "a2", "b2"):
            melody = mel_a if name.startswith("a") else mel_b
            for beat, d, pitch in melody:
                if start + beat < start + sum(b for _, b, _ in prog):
                    mix.add("piano", pitch, (start + beat) * spb, d * spb, 0.8, 0.05, 0.5)
    for tone in key.chord_tones(0, True):
        mix.add("piano", tone + 12, end - 8 * spb, 7.0, 0.5, 0.1, 0.6)
    return finish(mix, seed, end, 3.0, 0.55, 3.0, 4.0)


def true_love():
    seed, bpm, key = 23, 76.0, Key(60)             # C major
    progs = {
        "V": [(0, 4, False), (4, 4, False), (5, 4, True), (3, 4, True)] * 2,
        "C": [(3, 4, True), (4, 4, False), (2, 4, True), (5, 4, True),
              (1, 4, True), (4, 4, False), (0, 4, False), (0, 4, False)],
        "Br": [(5, 4, True), (3, 4, True), (0, 4, False), (4, 4, False)],
        "O": [(3, 4, True), (4, 4, False), (0, 8, False)],
    }
    sections = [("intro", "V", 4), ("verse", "V", 8), ("chorus", "C", 8),
                ("verse", "V", 8), ("chorus", "C", 8), ("bridge", "Br", 4),
                ("chorus", "C", 8), ("outro", "O", 4)]
    spb, rng, blocks, end, mix = arrange(seed, bpm, progs, sections)
    rhythms = [[1.5, 0.5, 1, 1, 2, 2], [-1, 0.5, 0.5, 1, 1, 4], [1, 1, 1, 1, 3, -1],
               [1, 0.5, 0.5, 2, 3, -1]]
    mel_v = compose_melody(rng, key, progs["V"], rhythms, 64, 79, 72)
    mel_c = compose_melody(rng, key, progs["C"], rhythms, 67, 84, 76)
    comp = [(0, 1.5), (1.5, 1.0), (2.5, 1.5)]      # a gentle syncopated comping figure
    for name, start, prog in blocks:
        for beat, degree, beats, seventh in chord_events(start, prog):
            tones = key.chord_tones(degree, seventh)
            root = key.degree(degree)
            while root > 45:
                root -= 12
            t = beat * spb
            for bar in range(int(beats // 4)):
                tb = t + bar * 4 * spb
                for off, d in comp:
                    for i, tone in enumerate(tones):
                        mix.add("epiano", tone, tb + off * spb + 0.006 * i, d * spb, 0.5,
                                -0.35 + 0.2 * i, 0.35)
                if name != "intro":
                    mix.add("bass", root, tb, 2.5 * spb, 0.8, 0.0, 0.1)
                    mix.add("bass", root + (7 if bar % 2 == 0 else 12), tb + 2.5 * spb,
                            1.4 * spb, 0.65, 0.0, 0.1)
            if name in ("chorus", "bridge", "outro"):
                for tone in tones[:3]:
                    mix.add("pad", tone + 12, t, beats * spb, 0.5, 0.0, 0.7)
        if name in ("verse", "chorus"):
            melody = mel_v if name == "verse" else mel_c
            for beat, d, pitch in melody:
                mix.add("whistle", pitch, (start + beat) * spb, d * spb * 0.95, 0.8, 0.1, 0.45)
                if name == "chorus":
                    mix.add("epiano", pitch - 12, (start + beat) * spb, d * spb, 0.4, -0.1, 0.4)
        if name == "bridge":
            for i, (beat, d, pitch) in enumerate(mel_c[:8]):
                mix.add("piano", pitch, (start + beat) * spb, d * spb, 0.6, 0.2, 0.5)
    return finish(mix, seed, end, 2.2, 0.45, 2.5, 3.0)


def drums(mix, start, beats, spb, pattern):
    for b in range(int(beats)):
        t = (start + b) * spb
        if b % 2 == 0 and "kick" in pattern:
            mix.add("kick", 36, t, 0.3, 0.9, 0.0, 0.05)
        if b % 4 == 2 and "kick2" in pattern:
            mix.add("kick", 36, t + 1.5 * spb, 0.3, 0.6, 0.0, 0.05)
        if b % 2 == 1 and "clap" in pattern:
            mix.add("clap", 60, t, 0.2, 0.8, 0.1, 0.35)
        if "hat" in pattern:
            mix.add("hat", 90, t + 0.5 * spb, 0.05, 0.9, 0.35, 0.1)
            mix.add("hat", 90, t, 0.05, 0.5, 0.35, 0.1)
        if "shaker" in pattern:
            for q in range(4):
                mix.add("shaker", 90, t + q * spb / 4 + 0.004 * (q % 2), 0.05,
                        (1.0, 0.5, 0.75, 0.5)[q], -0.4, 0.15)


def happy_instrumental():
    seed, bpm, key = 37, 116.0, Key(55)            # G major
    progs = {
        "A": [(0, 4, False), (4, 4, False), (5, 4, False), (3, 4, False)] * 2,
        "B": [(3, 4, False), (0, 4, False), (4, 4, False), (5, 4, False),
              (3, 4, False), (0, 4, False), (1, 4, True), (4, 4, False)],
        "C": [(5, 4, True), (3, 4, True), (1, 4, True), (4, 4, False)] * 2,
        "O": [(3, 4, False), (4, 4, False), (0, 8, False)],
    }
    sections = [("intro", "A", 4), ("a", "A", 8), ("b", "B", 8), ("a", "A", 8),
                ("b", "B", 8), ("break", "C", 8), ("b", "B", 8), ("a", "A", 8),
                ("outro", "O", 4)]
    spb, rng, blocks, end, mix = arrange(seed, bpm, progs, sections)
    rhythms = [[0.5, 0.5, 1, 0.5, 0.5, 1, 2, -2], [1, 0.5, 0.5, 1, 1, 2, -2],
               [-0.5, 0.5, 0.5, 0.5, 1, 1, 2, -2], [0.5, 0.5, 0.5, 0.5, 1, 1, 1, 3]]
    mel_a = compose_melody(rng, key, progs["A"], rhythms, 67, 86, 74)
    mel_b = compose_melody(rng, key, progs["B"], rhythms, 69, 88, 79)
    for name, start, prog in blocks:
        for beat, degree, beats, seventh in chord_events(start, prog):
            tones = key.chord_tones(degree, seventh)
            root = key.degree(degree) - 12
            while root > 47:
                root -= 12
            t = beat * spb
            # Offbeat plucked chords: the lift of the song.
            for b in range(int(beats)):
                for i, tone in enumerate(tones):
                    mix.add("pluck", tone + 12, t + (b + 0.5) * spb + 0.003 * i, 0.4 * spb,
                            0.7, -0.3 + 0.3 * i, 0.3)
            if name != "intro":
                for b in range(int(beats)):
                    note = root + (0, 12, 7, 12)[b % 4]
                    mix.add("bass", note, t + b * spb, 0.8 * spb, 0.8, 0.0, 0.05)
            if name == "break":
                for tone in tones:
                    mix.add("pad", tone, t, beats * spb, 0.6, 0.0, 0.6)
        length = sum(b for _, b, _ in prog)
        if name in ("a", "b"):
            drums(mix, start, length, spb, ("kick", "kick2", "clap", "hat"))
            melody = mel_a if name == "a" else mel_b
            for beat, d, pitch in melody:
                mix.add("bell", pitch, (start + beat) * spb, d * spb, 0.8, 0.15, 0.4)
                mix.add("pluck", pitch - 12, (start + beat) * spb, d * spb, 0.5, -0.15, 0.3)
        elif name == "break":
            drums(mix, start, length, spb, ("hat",))
            for beat, d, pitch in mel_a:
                mix.add("piano", pitch - 12, (start + beat) * spb, d * spb, 0.6, 0.1, 0.5)
        elif name == "intro":
            drums(mix, start, length, spb, ("hat",))
        else:
            drums(mix, start, 8, spb, ("kick", "clap", "hat"))
    for tone in key.chord_tones(0):
        mix.add("piano", tone + 12, end - 8 * spb, 3.0, 0.6, 0.0, 0.5)
    return finish(mix, seed, end, 1.4, 0.35, 2.0, 2.5)


def happy_footsteps():
    seed, bpm, key = 53, 104.0, Key(53)            # F major
    progs = {
        "A": [(0, 4, False), (5, 4, True), (1, 4, True), (4, 4, True)] * 2,
        "B": [(3, 4, False), (0, 4, False), (3, 4, False), (4, 4, False),
              (2, 4, True), (5, 4, True), (1, 4, True), (4, 4, True)],
        "O": [(3, 4, False), (4, 4, True), (0, 8, False)],
    }
    sections = [("intro", "A", 4), ("a", "A", 8), ("a", "A", 8), ("b", "B", 8),
                ("a", "A", 8), ("b", "B", 8), ("outro", "O", 4)]
    spb, rng, blocks, end, mix = arrange(seed, bpm, progs, sections)
    rhythms = [[0.5, 0.5, 0.5, 0.5, 1, 1, 3, -1], [1, 0.5, 0.5, 1, 1, 0.5, 0.5, 3],
               [-0.5, 0.5, 1, 0.5, 0.5, 1, 3, -1]]
    mel_a = compose_melody(rng, key, progs["A"], rhythms, 65, 84, 72)
    mel_b = compose_melody(rng, key, progs["B"], rhythms, 67, 86, 77)
    for name, start, prog in blocks:
        for beat, degree, beats, seventh in chord_events(start, prog):
            tones = key.chord_tones(degree, seventh)
            root = key.degree(degree)
            while root > 45:
                root -= 12
            t = beat * spb
            # Footsteps: a short, springy bass note on every beat, walking up the chord.
            for b in range(int(beats)):
                note = root + (0, 4 if degree in (0, 3, 4) else 3, 7, 12)[b % 4]
                mix.add("bass", note, t + b * spb, 0.45 * spb, 0.85 - 0.15 * (b % 2), 0.0, 0.05)
                if name != "intro":
                    for i, tone in enumerate(tones[:3]):
                        mix.add("pluck", tone + 12, t + (b + 0.5) * spb + 0.004 * i,
                                0.3 * spb, 0.6, 0.35 - 0.25 * i, 0.3)
        length = sum(b for _, b, _ in prog)
        if name == "intro":
            drums(mix, start, length, spb, ("shaker",))
            continue
        drums(mix, start, length, spb, ("shaker", "kick", "clap") if name != "outro" else ("shaker",))
        if name in ("a", "b"):
            melody = mel_a if name == "a" else mel_b
            for beat, d, pitch in melody:
                mix.add("whistle", pitch, (start + beat) * spb, d * spb * 0.85, 0.8, -0.1, 0.4)
                if name == "b":
                    mix.add("bell", pitch + 12, (start + beat) * spb, d * spb, 0.35, 0.3, 0.4)
    return finish(mix, seed, end, 1.2, 0.3, 2.0, 2.5)


SONGS = {
    "AtmosphericPianoBacking": atmospheric_piano,
    "TrueLove": true_love,
    "HappyInstrumental": happy_instrumental,
    "HappyFootsteps": happy_footsteps,
}


def main(argv):
    if len(argv) != 3 or argv[1] not in SONGS:
        sys.stderr.write("usage: songsynth.py {%s} OUTPUT.wav\n" % "|".join(SONGS))
        return 2
    write_wav(argv[2], master(SONGS[argv[1]]()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
