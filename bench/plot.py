# SPDX-License-Identifier: Apache-2.0
"""Draws network.png from network.csv (one row per system, setting and round). Top row:
the median over the rounds of each run's median round trip against payload size, one line
per system, one panel per peer count, and bars from the least to the greatest round, so the
spread shows. Bottom row: each system's ratio to the floor, taken within each round (the
round trip with one peer, the rate with several), its median and the 95% interval of that
median, as the report gives them."""
import csv
import math
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def payload_label(size):
    if size >= 1 << 20:
        return f"{size >> 20} MiB"
    if size >= 1 << 10:
        return f"{size >> 10} KiB"
    return f"{size} B"


FLOOR = "blocking socket"


def color_of(index):
    """One colour per system in both rows."""
    colors = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    return colors[index % len(colors)]


def median_interval(values):
    """The median and a 95% interval of it from order statistics (no assumption about the
    distribution): the widest symmetric pair of ranks whose binomial tails hold 2.5% each."""
    ordered = sorted(values)
    n = len(ordered)
    tail, k = 0.0, 0
    while k < n // 2:
        tail_next = tail + math.comb(n, k) / 2 ** n
        if tail_next > 0.025:
            break
        tail, k = tail_next, k + 1
    return statistics.median(ordered), ordered[max(k - 1, 0)], ordered[min(n - k, n - 1)]


def round_ratios(rows, system, peers, payload):
    """The system's figure over the floor's, round by round (the same round index)."""
    def by_round(name):
        return {int(r["round"]): r for r in rows if r["system"] == name
                and int(r["peers"]) == peers and int(r["payload_bytes"]) == payload}
    mine, floor = by_round(system), by_round(FLOOR)
    field = "median_us" if peers == 1 else "messages_per_s"
    return [float(mine[i][field]) / float(floor[i][field]) for i in sorted(mine)
            if i in floor and float(floor[i][field]) > 0]


def draw_ratios(axis, rows, systems, payloads, peers):
    for offset, system in enumerate(systems):
        if system == FLOOR:
            continue
        xs, medians, below, above = [], [], [], []
        for index, payload in enumerate(payloads):
            ratios = round_ratios(rows, system, peers, payload)
            if not ratios:
                continue
            median, low, high = median_interval(ratios)
            xs.append(index + (offset - (len(systems) - 1) / 2) * 0.06)
            medians.append(median)
            below.append(median - low)
            above.append(high - median)
        if xs:
            axis.errorbar(xs, medians, yerr=[below, above], marker="o", capsize=3, label=system,
                          color=color_of(offset))
    axis.axhline(1.0, color="black", linewidth=1, label=f"{FLOOR} (1.00)")
    axis.set_xticks(range(len(payloads)), [payload_label(p) for p in payloads])
    axis.set_yscale("log")
    axis.set_xlabel("payload per frame")
    what = "round trip" if peers == 1 else "rate"
    axis.set_ylabel(f"{what} / floor's in the same round\nmedian, bars: its 95% interval")
    axis.set_title(f"{peers} peer{'s' if peers > 1 else ''}: {what} to the floor")
    axis.grid(True, which="both", alpha=0.3)
    axis.legend()


def main(csv_path, png_path):
    with open(csv_path, newline="") as source:
        rows = list(csv.DictReader(source))
    payloads = sorted({int(row["payload_bytes"]) for row in rows})
    peer_counts = sorted({int(row["peers"]) for row in rows})
    systems = list(dict.fromkeys(row["system"] for row in rows))
    figure, axes = plt.subplots(2, len(peer_counts), figsize=(6 * len(peer_counts), 9), squeeze=False)
    for axis, peers in zip(axes[1], peer_counts):
        draw_ratios(axis, rows, systems, payloads, peers)
    for axis, peers in zip(axes[0], peer_counts):
        for offset, system in enumerate(systems):
            xs, medians, below, above = [], [], [], []
            for index, payload in enumerate(payloads):
                rounds = [float(r["median_us"]) for r in rows if r["system"] == system
                          and int(r["peers"]) == peers and int(r["payload_bytes"]) == payload]
                if not rounds:
                    continue
                median = statistics.median(rounds)
                # Side by side, so that the bars of systems close together stay apart.
                xs.append(index + (offset - (len(systems) - 1) / 2) * 0.06)
                medians.append(median)
                below.append(median - min(rounds))
                above.append(max(rounds) - median)
            if xs:
                axis.errorbar(xs, medians, yerr=[below, above], marker="o", capsize=3, label=system,
                              color=color_of(offset))
        axis.set_xticks(range(len(payloads)), [payload_label(p) for p in payloads])
        axis.set_yscale("log")
        axis.set_xlabel("payload per frame")
        axis.set_ylabel("median round trip (us), bars: least to greatest round")
        axis.set_title(f"{peers} peer{'s' if peers > 1 else ''}, loopback")
        axis.grid(True, which="both", alpha=0.3)
        axis.legend()
    figure.tight_layout()
    figure.savefig(png_path, dpi=110)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
