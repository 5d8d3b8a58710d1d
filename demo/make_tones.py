#!/usr/bin/env python3
"""Writes the terminal's two signal sounds, ok.wav and err.wav, into a folder.

ok.wav: two short rising beeps; err.wav: one low buzz. 16-bit mono PCM,
generated here so the demo needs no media files from anywhere.
"""
import math
import struct
import sys
import wave
from pathlib import Path

RATE = 22050


def tone(freq, seconds, volume=0.45, harmonics=(1.0,)):
    n = int(RATE * seconds)
    fade = max(1, int(RATE * 0.01))  # 10 ms ramps: no clicks
    out = []
    for i in range(n):
        env = min(1.0, i / fade, (n - 1 - i) / fade)
        v = sum(a * math.sin(2 * math.pi * freq * (k + 1) * i / RATE)
                for k, a in enumerate(harmonics))
        out.append(volume * env * v / sum(harmonics))
    return out


def silence(seconds):
    return [0.0] * int(RATE * seconds)


def write(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(max(-1.0, min(1.0, s)) * 32767))
                               for s in samples))


def main():
    folder = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    folder.mkdir(parents=True, exist_ok=True)
    write(folder / "ok.wav", tone(880, 0.12) + silence(0.05) + tone(1320, 0.18))
    write(folder / "err.wav", tone(220, 0.6, harmonics=(1.0, 0.5, 0.3)))


if __name__ == "__main__":
    main()
