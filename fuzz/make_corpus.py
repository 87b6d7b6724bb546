#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a reference row, program or call of the library, encoded as the bytes its target
reads (the input layouts are described at the top of each *_fuzzer.cpp). Run it again after
changing an input layout; the fuzzers only need the seeds to start from meaningful inputs.
"""

import pathlib
import struct

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"

ENTRY = 0x41800003
RET = 0x43A00000


def u8(value):
    return struct.pack("<B", value & 0xFF)


def u16(value):
    return struct.pack("<H", value & 0xFFFF)


def u32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def words(values):
    return b"".join(u32(value) for value in values)


def row(values):
    values = list(values)
    assert len(values) <= 9
    return values + [0] * (9 - len(values))


# Reference rows: sender S, ordinary receiver O (and O' with pointer 0x5000c), paired receiver P
# and its partner, a row whose source and pointer travel in one SENDPICP pair, the rows of a
# 4096-word multicast, point-to-point rows (patch index first) and an offset sender row.
S = row([ENTRY, 0x40A00016, 0x78400003, RET])
O = row([ENTRY, 0x64000000, 0x64008640, 0x61814000, RET])
O_NEXT = row([ENTRY, 0x64000000, 0x64008640, 0x61814003, RET])
P = row([ENTRY, 0x64002000, 0x61A40001, 0x60098000, 0x64022640, 0x61A40000, 0x40A00006, RET])
P_PARTNER = row([ENTRY, 0x61AC0001, 0x60098000, 0x61EC0000, 0x40A00006, RET])
CONTROL_PAIR = row([ENTRY, 0xF0600801, 0x00154000, 0x64008640, RET])
MULTICAST_SENDER = row([ENTRY, 0x40A0001E, 0x7FE00003, 0x77EF8003, RET])
MULTICAST_RECEIVER = row([ENTRY, 0x6400C000, 0x61994000, 0x67F2C640, 0x40A00038, RET])
OFFSET_SENDER = row([ENTRY, 0x40A7FFFF, 0x40A00045, 0x40A0001E, 0x7FE00003, 0x77EF8003, RET])
POINT_SENDER = row([ENTRY, 0x40A00086, 0x78400001, RET])
POINT_RECEIVER = row([1, ENTRY, 0x641C0000, 0x64008640, 0x61800000, 0x40A00007, RET])
NORMALIZE = row([ENTRY, 0x782D0243, 0xF0ED0253, 0x19015000, RET])
PAIRED_SENDER = row([ENTRY, 0x40A0001E, 0x7FE00005, RET])

REFERENCE_ROWS = {
    "sender": S,
    "ordinary_receiver": O,
    "ordinary_receiver_next": O_NEXT,
    "paired_receiver": P,
    "paired_partner": P_PARTNER,
    "control_pair_receiver": CONTROL_PAIR,
    "multicast_sender_4096": MULTICAST_SENDER,
    "multicast_receiver_4096": MULTICAST_RECEIVER,
    "offset_sender": OFFSET_SENDER,
    "point_sender": POINT_SENDER,
    "point_receiver": POINT_RECEIVER,
    "normalize_pairs": NORMALIZE,
    "paired_sender": PAIRED_SENDER,
}


def decoder_seeds():
    def seed(program, base=None):
        if base is None:
            return u8(0) + words(program)
        return u8(1) + u32(base) + words(program)

    seeds = {name: seed(values) for name, values in REFERENCE_ROWS.items()}
    seeds["reference_receiver_with_base"] = seed(
        [0x64000082, 0x40A00032, 0xF6600000, 0x03014048, 0xF6600000, 0x03095000, 0xF6600000,
         0x04016000, 0xF7200000, 0x19017000, RET], 0x60000)
    seeds["full_duplex_pair"] = seed([0xF54A0109, 0x19015000])
    seeds["format_pair"] = seed([0xF8000000, 0x00000001])
    seeds["send_control_words"] = seed([0x70195000, 0x70100640, 0x41800000, 0x418000FF])
    seeds["truncated_pair"] = seed([ENTRY, 0x40A00006, 0xF54A0109])
    seeds["address_near_end"] = seed([0x78400001, 0x70000002, RET], 0xFFFFFFF8)
    seeds["tile_to_host_program"] = seed(
        [0x19800001, 0x438080A6, 0x782A02C3, 0x79EA0243, 0x40A00001, 0x782A02D3, 0x41800000,
         RET])
    seeds["empty"] = u8(0)
    # 8192 largest plain delays and one more cycle: the cycle count passes 2^32.
    seeds["horizon_overflow"] = u8(2) + u16(8191) + words([0x40A7FFFF])
    seeds["repeated_pairs"] = u8(3) + u32(0xFFFF0000) + u16(40) + words([0xF54A0109, 0x19015000])
    return seeds


def row_seeds():
    def seed(values, offset=0, address=0, tile=0, shape=0):
        return u8(shape) + u32(offset) + u32(address) + u16(tile) + words(values)

    seeds = {}
    for name, values in REFERENCE_ROWS.items():
        seeds[name] = seed(values, offset=10, address=0x52040, tile=1286)
    seeds["multicast_sender_offset_524358"] = seed(MULTICAST_SENDER, offset=524358)
    seeds["offset_too_far"] = seed(OFFSET_SENDER, offset=1048577)
    seeds["receiver_patch_53080"] = seed(MULTICAST_RECEIVER, offset=0, address=0x53080)
    seeds["receiver_patch_out_of_range"] = seed(MULTICAST_RECEIVER, address=0x100000)
    seeds["offset_overflow"] = seed(O, offset=0xFFFFFFCB, address=0x8F000)
    seeds["offset_largest"] = seed(O, offset=0xFFFFFFCA)
    seeds["paired_sender_address"] = seed(PAIRED_SENDER, address=0x1FFFF8)
    return seeds


def receive_control_seeds():
    kinds = {"OrdinarySource": 0, "OrdinaryNeutral": 1, "PairedSource": 2, "PairedNeutral": 3,
             "Pointer": 4, "Format": 5}

    def event(kind, gap, value, same_cycle=False):
        tag = kinds[kind] | (0x8 if same_cycle else 0)
        if gap == 0:
            return u8(tag) + u32(value)
        if gap < 0x100:
            return u8(tag | 0x10) + u8(gap) + u32(value)
        if gap < 0x10000:
            return u8(tag | 0x20) + u16(gap) + u32(value)
        return u8(tag | 0x30) + u32(gap) + u32(value)

    def seed(mode, events, horizon_gap, start=0, delay_gap=0):
        return u8(mode) + u32(start) + u32(horizon_gap) + u32(delay_gap) + b"".join(events)

    aligned = 0x01
    seeds = {
        # One pointer at 300 from cycle 0 to the horizon 400.
        "pointer_300": seed(aligned, [event("Pointer", 300, 0x14000)], 100),
        # A pair at 10 and a single control at 20, with and without even pair alignment.
        "pair_then_single_aligned":
            seed(aligned, [event("OrdinaryNeutral", 10, 1600),
                           event("Pointer", 0, 0x15000, same_cycle=True),
                           event("OrdinarySource", 10, 5)], 30),
        "pair_then_single_unaligned":
            seed(0x00, [event("OrdinaryNeutral", 10, 1600),
                        event("Pointer", 0, 0x15000, same_cycle=True),
                        event("OrdinarySource", 10, 5)], 30),
        # The window of O at offset 10 with 3 words, and of P at offset 100 with 64 words.
        "ordinary_window":
            seed(aligned, [event("OrdinarySource", 11, 0), event("OrdinaryNeutral", 3, 1600),
                           event("Pointer", 49, 0x14000)], 3),
        "paired_window":
            seed(aligned, [event("PairedSource", 101, 0), event("Format", 53, 1),
                           event("Pointer", 2, 0x18000), event("PairedNeutral", 9, 1600),
                           event("Format", 53, 0)], 7),
        # Two controls on cycle 189 after a start cursor, and a long gap needing several delays.
        "pair_at_189": seed(0x03 | 0x04, [event("OrdinaryNeutral", 189, 1600),
                                          event("Pointer", 0, 0x15000, same_cycle=True)], 64,
                            start=100, delay_gap=524289),
        "long_gaps": seed(0x10 | 0x40, [event("OrdinarySource", 0x100000, 1286),
                                        event("OrdinaryNeutral", 5000, 1600)], 0x80001,
                          delay_gap=1048577),
        "control_at_entry": seed(aligned, [event("Pointer", 0, 0x14000)], 10),
    }
    return seeds


def phase_seeds():
    # Operations (see phase_fuzzer.cpp): 0 multicast, 1 paired multicast, 2 point-to-point,
    # 3 change rows, 4 search and append, 5 append anywhere, 6 finish, 7 tile operation.
    def plan(kind, slot, source, receivers, count, offset=0, rotation=0):
        mask = 0
        for tile in receivers:
            mask |= 1 << tile
        return u8(kind) + u8(slot) + u8(source) + u16(mask) + u8(rotation) + u16(count - 1) + \
            u16(offset)

    def search(slot, reserved=(), requested=0, shape=0, words_override=0):
        mask = 0
        for tile in reserved:
            mask |= 1 << tile
        return u8(4) + u8(slot) + u8(shape) + u16(mask) + u32(requested) + u16(words_override)

    def append(slot, offset, reserved=(), shape=0x20):
        mask = 0
        for tile in reserved:
            mask |= 1 << tile
        return u8(5) + u8(slot) + u8(shape) + u16(mask) + u32(offset) + u16(0)

    def tile_op(schedule, how, offset, words_count=0):
        wide = how & 0x80
        return u8(7) + u8(schedule) + u8(how) + (u32(offset) if wide else u16(offset)) + \
            u16(words_count)

    def synthetic(slot, source, receivers, count, lead, forms):
        mask = 0
        for tile in receivers:
            mask |= 1 << tile
        header = u8(0x82) + u8(slot) + u8(source) + u16(mask) + u8(0) + u16(count - 1) + u16(0)
        return header + u8(lead) + b"".join(u8(form) + u8(a - 1) + u8(b - 1) + u8(c - 1)
                                            for form, a, b, c in forms)

    finish = u8(6)
    seeds = {
        "multicast_search_finish": u8(0) + plan(0, 0, 0, [1], 64) + search(0) + finish,
        "two_receivers_reserved": u8(0) + plan(0, 0, 0, [2, 3], 100) + search(0, reserved=[1]) +
        plan(0, 1, 2, [0], 3) + search(1) + finish,
        "paired_multicast": u8(1) + plan(1, 0, 0, [2, 3, 4, 5], 64) + search(0, reserved=[1]) +
        finish,
        "point_to_point_stream": u8(0) + plan(2, 0, 0, [1], 3) + search(0) + plan(2, 1, 2, [1], 3) +
        search(1) + search(0, requested=200) + finish,
        # One tile receives and then relays (far-apart map: logical 2 is d440 tile 736).
        "receive_then_relay": u8(1) + plan(0, 0, 0, [2], 64) + plan(0, 1, 2, [4], 64, offset=200) +
        tile_op(0, 0x01, 0) + tile_op(0, 0x10, 0) + tile_op(0, 0x05, 0) + search(0) + search(1) +
        finish,
        "append_anywhere": u8(0) + plan(0, 0, 0, [1], 3) + append(0, 10, reserved=[2]) +
        append(0, 12) + finish,
        "patched_rows": u8(0) + plan(0, 0, 1, [0, 3], 65) + u8(3) + u8(0) + u8(0) + u32(0x52040) +
        u8(3) + u8(0) + u8(0x05) + u32(0x3080) + search(0) + finish,
        "large_offsets": u8(0) + plan(0, 0, 0, [1], 4148) + search(0, requested=0x7FFFFFFF,
                                                                  shape=0xA0) +
        tile_op(1, 0xC2, 0xFFFF0000) + tile_op(1, 0xC5, 0) + finish,
        # Written rows whose controls meet inside messages: tile 1 receives twice while it sends.
        "fused_controls": u8(0) + synthetic(0, 0, [1], 200, lead=4, forms=[(1, 3, 9, 20)]) +
        synthetic(1, 1, [2], 300, lead=1, forms=[(0, 2, 2, 2)]) +
        synthetic(2, 2, [1], 150, lead=30, forms=[(2, 5, 6, 7)]) + search(1) + search(0) +
        search(2) + finish,
        "paired_written_rows": u8(0) + synthetic(0, 0, [2, 3], 64, lead=10,
                                                 forms=[(3, 1, 51, 8), (3, 2, 51, 8)]) +
        search(0, reserved=[1]) + finish,
        "fuzzed_map": u8(3) + b"".join(u16(tile) for tile in
                                       [0, 2, 64, 66, 0x1FFF, 0x2000, 0xFFFF, 0]) +
        plan(0, 0, 0, [1, 2], 10) + plan(2, 1, 3, [4], 10) + search(0) + search(1) + finish,
    }
    return seeds


def host_seeds():
    def op(opcode, shape, tile=0, tile_address=0, host_offset=0, count=0, packet=0, command=0,
           extra=b""):
        return u8(opcode) + u8(shape) + u16(tile) + u32(tile_address) + u32(host_offset) + \
            u32(count) + u32(packet) + u32(command) + extra

    raw = 0x3F  # every operand as given

    def plan_call(tile, tile_address, host_offset, count):
        return op(1, raw, tile, tile_address, host_offset, count)

    def programs(tile, tile_address, host_offset, count, packet, command):
        return op(3, raw, tile, tile_address, host_offset, count, packet, command)

    requests_extra = (u8(4) + u16(31) + u16(81) + u16(768) + u16(1471) + u8(2) + u32(0x782A0243) +
                      u32(RET) + u8(1) + u32(0x41800005) + u8(1))
    seeds = {
        "packets_reference": op(0, raw, 1409, 0x50120, 64, 64, 0x50160, 0x50180),
        "packets_short": op(0, raw, 0, 0x50000, 4, 4, 0x50160, 0x50180),
        "plan_host_to_tile_1409": plan_call(1409, 0x50000, 4, 100),
        "plan_tile_to_host_unaligned": plan_call(2, 0x60004, 4, 2200),
        "plan_tile_to_host_pages": plan_call(0, 0x60000, 64, 4096),
        "plan_host_to_tile_pages": plan_call(63, 0x50000, 64, 4096),
        "plan_page_end": plan_call(0, 0x60000, 4036, 200),
        "plan_overflow": plan_call(0, 0x60000, 0xFFFFFFC0, 64),
        "custom_planner": op(2, raw, 0, 0x60000, 4064, 200, extra=u16(100) + u8(2)),
        "programs_260": programs(260, 0x50120, 64, 64, 0x50170, 0x50180),
        "programs_1409": programs(1409, 0x52000, 4, 100, 0x50160, 0x501A0),
        "programs_pages": programs(63, 0x50000, 64, 4096, 0x54000, 0x501A0),
        "chunk_instructions": op(4, 0, extra=u8(2) + u16(0x2000) + u16(64) + u32(64) +
                                 u16(0x2100) + u16(16) + u32(128) + u16(0x160)),
        "requests_260": op(5, raw, 260, 0x50120, 0x1000, 64, 0x50120, 0x50180,
                           extra=requests_extra),
        "requests_tile_0": op(5, raw, 0, 0x50000, 0x1000, 4, 0x50160, 0x50180,
                              extra=u8(1) + u16(0) + u8(3) + u32(1) + u32(2) + u32(RET) + u8(1) +
                              u32(0x41800007) + u8(0)),
    }
    return seeds


def simulation_seeds():
    """Programs as the simulation target reads them: tile, word count, words; then event cycles."""

    def program(tile, values):
        return u16(tile) + u8(len(values)) + words(values)

    # Physical 0 (logical 0) sends three words from 0x20000; physical 53 (logical 1286) receives
    # them with the point-to-point receiver row, its pointer patched to 0x60000.
    sender = [ENTRY, 0x40A00086, 0x78440001, RET]
    receiver = [ENTRY, 0x641C0000, 0x64008640, 0x61818000, 0x40A00007, RET]
    # Paired: sender 0 to the pair [2, 3] (the near reference), pointers 0x60000.
    paired_sender = [ENTRY, 0x40A0001E, 0x7FE50005, RET]
    early = [ENTRY, 0x64002000, 0x61A40001, 0x60098000, 0x64022640, 0x61A40000, 0x40A00006, RET]
    late = [ENTRY, 0x61AC0001, 0x60098000, 0x61EC0000, 0x40A00006, RET]
    return {
        "point_to_point": program(0, sender) + program(1286, receiver) + u32(0),
        "paired": program(0, paired_sender) + program(2, early) + program(3, late) + u32(0),
        "no_pointer": program(0, sender) + program(1286, receiver[:3] + [RET]) + u32(200),
        "unknown_words": program(5, [0x12345678, 0xF0000001]) + u32(0),
    }


def schedule_seeds():
    """Request sets as the schedule target reads them: options, tile window, then requests."""

    def options(effort, whole=False, threads=1):
        return u8(effort | (0x8 if whole else 0) | ((threads - 1) << 4))

    def window(first, size):
        return u8(size - 2) + u16(first)

    def request(source, receivers, words_count, paired=False, shared=False):
        flags = (1 if paired else 0) | (2 if shared else 0)
        count = len(receivers) // 2 if paired else len(receivers)
        picked = receivers[::2] if paired else receivers
        return (u8(flags) + u8(source) + u8(count - 1) + b"".join(u8(r) for r in picked)
                + u16(words_count - (64 if paired else 1)))

    crowded = b"".join(request(s, [(s + 1) % 12, (s + 5) % 12, (s + 7) % 12], 40 + 17 * s)
                       for s in range(12))
    paired = (request(0, [4, 5], 64, paired=True) + request(1, [4], 100)
              + request(2, [6, 7, 8, 9], 128, paired=True) + request(3, [2], 30)
              + request(7, [0, 1, 2], 200, shared=True))
    neighbours = b"".join(request(s, [(s + 15) % 16, (s + 1) % 16], 64) for s in range(16))
    return {
        "crowded_multicasts": options(3) + window(0, 12) + crowded,
        "paired_partners_sending": options(4, threads=2) + window(0, 10) + paired,
        "neighbour_ring_whole": options(3, whole=True) + window(700, 16) + neighbours,
        "neighbour_ring_threads": options(4, threads=3) + window(1456, 16) + neighbours,
        "list_order_only": options(1) + window(100, 4) + request(0, [1, 2, 3], 300),
    }


def write(target, seeds):
    directory = CORPUS / target
    directory.mkdir(parents=True, exist_ok=True)
    for old in directory.iterdir():
        old.unlink()
    for name, data in seeds.items():
        (directory / name).write_bytes(data)


def main():
    write("decoder", decoder_seeds())
    write("row", row_seeds())
    write("receive_controls", receive_control_seeds())
    write("phase", phase_seeds())
    write("host", host_seeds())
    write("simulation", simulation_seeds())
    write("schedule", schedule_seeds())


if __name__ == "__main__":
    main()
