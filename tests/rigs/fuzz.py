"""The frame mutator the quote decoders' fuzz scripts share: run inside a
fresh interpreter with the tests folder on sys.path."""


def mutated(rng, seeds, alphabet, noise):
    """One hostile frame: a seed with one to six edits (a byte dropped, a
    byte of `alphabet` put in, a byte replaced, the tail cut), or one time in
    ten random bytes, fewer than `noise` of them."""
    frame = bytearray(rng.choice(seeds))
    for _ in range(rng.randint(1, 6)):
        op = rng.randrange(4)
        pos = rng.randrange(len(frame) + 1)
        if op == 0 and frame:
            del frame[pos % len(frame)]
        elif op == 1:
            frame[pos:pos] = bytes([rng.choice(alphabet)])
        elif op == 2 and frame:
            frame[pos % len(frame)] = rng.randrange(256)
        else:
            frame = frame[:pos]
    if rng.random() < 0.1:
        frame = bytes(rng.randrange(256) for _ in range(rng.randrange(noise)))
    return bytes(frame)
