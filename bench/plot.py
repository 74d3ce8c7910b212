"""Draws bench/results/network.png from network.csv: median round trip against payload
size, one line per system, one panel per peer count."""
import csv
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
        for system in systems:
            points = [(payloads.index(int(r["payload_bytes"])), float(r["median_us"]))
                      for r in rows if r["system"] == system and int(r["peers"]) == peers]
            if points:
                axis.plot(*zip(*points), marker="o", label=system)
        axis.set_xticks(range(len(payloads)), [payload_label(p) for p in payloads])
        axis.set_yscale("log")
        axis.set_xlabel("payload per frame")
        axis.set_ylabel("median round trip (us)")
        axis.set_title(f"{peers} peer{'s' if peers > 1 else ''}, loopback")
        axis.grid(True, which="both", alpha=0.3)
        axis.legend()
    figure.tight_layout()
    figure.savefig(png_path, dpi=110)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
