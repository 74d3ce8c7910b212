# SPDX-License-Identifier: Apache-2.0
"""Draws bench/results/network.png from network.csv (one row per system, setting and
round): the median over the rounds of each run's median round trip against payload size,
one line per system, one panel per peer count, and bars from the least to the greatest
round, so the spread shows."""
import csv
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


def main(csv_path, png_path):
    with open(csv_path, newline="") as source:
        rows = list(csv.DictReader(source))
    payloads = sorted({int(row["payload_bytes"]) for row in rows})
    peer_counts = sorted({int(row["peers"]) for row in rows})
    systems = list(dict.fromkeys(row["system"] for row in rows))
    figure, axes = plt.subplots(1, len(peer_counts), figsize=(6 * len(peer_counts), 4.5), squeeze=False)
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
                axis.errorbar(xs, medians, yerr=[below, above], marker="o", capsize=3, label=system)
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
