#!/usr/bin/env python3
# Writes one of the bench's generated corpora under ROOT, reproducible from its seed, and prints
# the digests planted in the signature list (one per line).
#
#   bench/make_corpus.py ROOT FILES [--shape mixed|sized|large]
#
# mixed: FILES files of sizes spread evenly on a log scale from 64 bytes to 2 MiB, with 2% of
#   2-16 MiB and a few of 48 MiB (compare.sh's own corpus).
# sized: FILES files in the proportions of a user's folder where a few large files hold most of
#   the bytes: 17% up to 4 KiB, 56% up to 64 KiB, 13% up to 256 KiB, 12% up to 4 MiB and 3%
#   larger, a dozen of them 32-80 MiB; 8,000 files come to about 3.3 GB.
# large: the mixed files, of which four (spread over the tree) are of 50-80 MiB.
# All mix random bytes, text (with a few lines the YARA rules look for), "MZ" files and files of
# one repeated byte, and hold copies of the EICAR test file.
import hashlib
import math
import os
import random
import sys

args = sys.argv[1:]
shape = "mixed"
if "--shape" in args:
    at = args.index("--shape")
    shape = args[at + 1]
    del args[at:at + 2]
if len(args) != 2 or shape not in ("mixed", "sized", "large"):
    sys.exit("usage: make_corpus.py ROOT FILES [--shape mixed|sized|large]")
root, count = args[0], int(args[1])
rng = random.Random(20240611)
eicar = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")
words = (b"the of and to in is you that it he was for on are as with his they at be this "
         b"from have or by one had not but what all were when we there can an your which "
         b"their said if do will each about how up out them then she many some so these "
         b"would other into has more her two like him see time could no make than first").split()
triggers = [b"powershell -enc ", b"bitsadmin /transfer job", b"cmd /c start", b"Invoke-WebRequest",
            b"Document_Open", b"CreateObject", b"WScript.Shell"]


def log_uniform(low, high):
    return int(math.exp(rng.uniform(math.log(low), math.log(high))))


def mixed_size():
    r = rng.random()
    if r < 0.0005:
        return 48 << 20
    if r < 0.02:
        return rng.randint(2 << 20, 16 << 20)
    return log_uniform(64, 2 << 20)


# The bounds of each bin and its share of the files: 1,363, 4,471, 1,014, 934 and 218 of 8,000,
# the last 206 of 4-6 MiB and 12 of 32-80 MiB.
SIZED_BINS = [(64, 4 << 10, 1363), (4 << 10, 64 << 10, 4471), (64 << 10, 256 << 10, 1014),
              (256 << 10, 4 << 20, 934), (4 << 20, 6 << 20, 206), (32 << 20, 80 << 20, 12)]


def sized_sizes(n):
    total = sum(share for _, _, share in SIZED_BINS)
    sizes = []
    for low, high, share in SIZED_BINS:
        sizes += [log_uniform(low, high) for _ in range(round(n * share / total))]
    while len(sizes) < n:
        sizes.append(log_uniform(64, 4 << 10))
    del sizes[n:]
    # Spread over the tree, so that the walk's order says nothing of the size.
    rng.shuffle(sizes)
    return sizes


# Text is drawn from a pool of lines (one in a hundred holds a trigger), far quicker than making
# each line anew.
line_pool = []


def text(n):
    if not line_pool:
        for _ in range(4096):
            line = b" ".join(rng.choice(words) for _ in range(rng.randint(4, 14)))
            if rng.random() < 0.01:
                line += b" " + rng.choice(triggers)
            line_pool.append(line + b"\n")
    return b"".join(rng.choices(line_pool, k=n // 40 + 1))[:n]


def content(n):
    kind = rng.random()
    if kind < 0.60:
        return rng.randbytes(n)
    if kind < 0.85:
        return text(n)
    if kind < 0.95:
        return b"MZ" + rng.randbytes(max(0, n - 2))
    return bytes([rng.randrange(256)]) * n


sizes = sized_sizes(count) if shape == "sized" else None
planted = []
for i in range(count):
    folder = os.path.join(root, "d%02d" % (i % 40), "s%d" % (i % 7))
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "f%05d.bin" % i)
    if i % 997 == 13:
        data = eicar
    elif shape == "large" and i % (count // 4 or 1) == 7:
        data = content(rng.randint(50 << 20, 80 << 20))
    else:
        data = content(mixed_size() if sizes is None else sizes[i])
    with open(path, "wb") as f:
        f.write(data)
    if i % 811 == 5:
        planted.append(hashlib.sha256(data).hexdigest())
for digest in planted:
    print(digest)
