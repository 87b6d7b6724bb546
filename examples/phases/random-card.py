#!/usr/bin/env python3
"""Prints a phase file of random traffic over the whole d440 card.

Every one of the 1472 tiles sends 1 to 512 words to 1 to 4 distinct random other tiles, once or
in several rounds; every receiver stores its receives one after the other from 0x50000, starting
again at 0x50000 when a receive would pass the last receive address. The seed fixes the phase:

    examples/phases/random-card.py > card.json            # seed 7, one transfer per tile
    examples/phases/random-card.py 11 > other.json
    examples/phases/random-card.py 7 64 > card-64.json    # 64 rounds: 94,208 transfers
"""
import json
import random
import sys

TILES = 1472
FIRST_RECEIVE_ADDRESS = 0x50000
LAST_RECEIVE_ADDRESS = 0xFFFFC


def main() -> None:
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    rng = random.Random(seed)
    next_address = [FIRST_RECEIVE_ADDRESS] * TILES
    transfers = []
    for _ in range(rounds):
        for source in range(TILES):
            receivers = []
            for _ in range(rng.randint(1, 4)):
                while True:
                    tile = rng.randrange(TILES)
                    if tile != source and tile not in receivers:
                        break
                receivers.append(tile)
            words = rng.randint(1, 512)
            for tile in receivers:
                if next_address[tile] + 4 * (words - 1) > LAST_RECEIVE_ADDRESS:
                    next_address[tile] = FIRST_RECEIVE_ADDRESS
            transfers.append({
                "source": source,
                "receivers": receivers,
                "words": words,
                "send_address": "0x20000",
                "receive_address": [hex(next_address[tile]) for tile in receivers],
            })
            for tile in receivers:
                next_address[tile] += 4 * words
    rounds_text = "" if rounds == 1 else f", {rounds} transfers from every tile"
    phase = {
        "card": "d440",
        "description": f"Random traffic over all {TILES} tiles, seed {seed}{rounds_text}.",
        "transfers": transfers,
    }
    json.dump(phase, sys.stdout, indent=None, separators=(",", ":"))
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
