// SPDX-License-Identifier: Apache-2.0
// The soak: 16 peers at once against the server of the network library, loaded as a host
// loads it, each sending frames of 0 B to 2 MiB and checking every reply byte for byte.
// Each request carries a CRC-32 of its payload in its header data, which the server's
// callback checks before it inverts the frame, so corruption on the way in is told apart
// from corruption on the way back.
//   quenlink_soak (--frames N | --seconds S) [--peers P] [--seed N]
// --frames is per peer. Prints the figures as a Markdown table, the row last; exits 1 when
// any reply, request or exchange went wrong.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/hardening/hardening_support.h"

using namespace hardening;

namespace {

struct Options {
  long frames_per_peer = 0;
  double seconds = 0;
  int peers = 16;
  unsigned seed = 1;
};

std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t count) {
  static const std::vector<std::uint32_t> table = [] {
    std::vector<std::uint32_t> entries(256);
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
    return entries;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < count; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

constexpr std::size_t kCrcOffset = offsetof(PacketItem, header_data);

std::atomic<long> g_bad_requests{0};

// Checks the request's CRC, then inverts it as InvertAfterLengthFieldCallback does.
int CheckingCallback(std::uint8_t* buffer) {
  PacketItem header;
  std::memcpy(&header, buffer, sizeof(header));
  std::uint32_t carried;
  std::memcpy(&carried, buffer + kCrcOffset, sizeof(carried));
  if (header.packet_size != QUENLINK_HEADER_SIZE + static_cast<std::uint64_t>(header.payload_size) ||
      Crc32(buffer + QUENLINK_HEADER_SIZE, header.payload_size) != carried)
    ++g_bad_requests;
  return InvertAfterLengthFieldCallback(buffer);
}

// Payload sizes spread evenly over the powers of two up to 2 MiB, the ends always included.
std::uint32_t PayloadSize(std::mt19937& random, long index) {
  if (index == 0) return 0;
  if (index == 1) return QUENLINK_MAX_PAYLOAD;
  std::uint32_t bits = random() % 22;
  std::uint32_t size = bits == 0 ? 0 : (1u << (bits - 1)) + random() % (1u << (bits - 1));
  return std::min<std::uint32_t>(size, QUENLINK_MAX_PAYLOAD);
}

std::string Request(std::mt19937& random, const std::string& noise, std::uint32_t payload_size, long sequence) {
  PacketItem header = {};
  header.packet_size = QUENLINK_HEADER_SIZE + payload_size;
  header.payload_size = payload_size;
  std::string frame(QUENLINK_HEADER_SIZE + payload_size, '\0');
  std::size_t offset = random() % (noise.size() - payload_size + 1);
  std::memcpy(&frame[QUENLINK_HEADER_SIZE], noise.data() + offset, payload_size);
  std::uint32_t crc = Crc32(reinterpret_cast<const std::uint8_t*>(&frame[QUENLINK_HEADER_SIZE]), payload_size);
  std::memcpy(header.header_data, &crc, sizeof(crc));
  std::memcpy(header.header_data + 4, &sequence, sizeof(sequence));
  std::memcpy(&frame[0], &header, QUENLINK_HEADER_SIZE);
  return frame;
}

struct PeerFigures {
  long frames = 0;
  std::uint64_t bytes = 0;  // request and reply
  long wrong_replies = 0;
  std::string failure;  // the exchange that could not be made, if any
};

// The peer's connection stays open afterwards, so its end is not counted as an error.
void RunPeer(int port, unsigned seed, const Options& options, std::chrono::steady_clock::time_point end,
             net_test::RawSocket* connection, PeerFigures* figures) {
  std::mt19937 random(seed);
  std::string noise = RandomBytes(random, 2 * QUENLINK_MAX_PAYLOAD);
  *connection = net_test::ConnectTo(port);
  net_test::RawSocket& peer = *connection;
  if (!peer.valid()) {
    figures->failure = "could not connect";
    return;
  }
  for (long i = 0;; ++i) {
    if (options.frames_per_peer > 0 ? i >= options.frames_per_peer : std::chrono::steady_clock::now() >= end) break;
    std::string request = Request(random, noise, PayloadSize(random, i), i);
    if (!peer.SendBytes(request)) {
      figures->failure = "send failed at frame " + std::to_string(i);
      return;
    }
    std::string reply = peer.ReceiveExactly(request.size());
    if (reply.size() != request.size()) {
      figures->failure = "reply cut short at frame " + std::to_string(i);
      return;
    }
    figures->wrong_replies += reply != frame::InvertedAfterLengthField(request);
    figures->frames += 1;
    figures->bytes += 2 * request.size();
  }
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--frames") options->frames_per_peer = std::stol(value);
    else if (name == "--seconds") options->seconds = std::stod(value);
    else if (name == "--peers") options->peers = std::stoi(value);
    else if (name == "--seed") options->seed = static_cast<unsigned>(std::stoul(value));
    else return false;
  }
  return argc % 2 == 1 && (options->frames_per_peer > 0) != (options->seconds > 0) && options->peers > 0 &&
         options->peers <= 16;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: quenlink_soak (--frames N | --seconds S) [--peers P] [--seed N]\n");
    return 2;
  }
  net_test::WinsockStart start;
  HostLibrary library;
  if (!library.loaded()) {
    std::fprintf(stderr, "%s\n", library.error().c_str());
    return 1;
  }
  ServerThread server(library.api());
  if (!server.Start(CheckingCallback)) {
    std::fprintf(stderr, "the server did not start; see %s\n", test_support::OwnLogPath().c_str());
    return 1;
  }
  test_support::LogWatch watch;
  auto started = std::chrono::steady_clock::now();
  auto end = started + std::chrono::milliseconds(static_cast<long>(options.seconds * 1000));
  std::vector<PeerFigures> figures(options.peers);
  std::vector<net_test::RawSocket> connections(options.peers);
  std::vector<std::thread> peers;
  for (int i = 0; i < options.peers; ++i)
    peers.emplace_back(RunPeer, server.port(), options.seed * 1000 + i, std::cref(options), end, &connections[i],
                       &figures[i]);
  for (std::thread& peer : peers) peer.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  int server_errors = 0;
  for (const std::string& entry : watch.NewEntries()) server_errors += StartsWith(entry, "ERROR ");
  bool stopped = server.Stop();

  PeerFigures total;
  int failed_peers = 0;
  for (const PeerFigures& peer : figures) {
    total.frames += peer.frames;
    total.bytes += peer.bytes;
    total.wrong_replies += peer.wrong_replies;
    if (!peer.failure.empty()) {
      ++failed_peers;
      std::fprintf(stderr, "peer failed: %s\n", peer.failure.c_str());
    }
  }
  double gib = static_cast<double>(total.bytes) / (1024.0 * 1024.0 * 1024.0);
  char row[512];
  std::snprintf(row, sizeof(row), "| %d | %.1f | %ld | %.2f | %.0f | %ld | %ld | %d | %d | %s |", options.peers,
                elapsed, total.frames, gib, static_cast<double>(total.frames) / elapsed, total.wrong_replies,
                g_bad_requests.load(), failed_peers, server_errors, stopped ? "0" : "failed");
  std::printf("| peers | seconds | frames | GiB moved | frames/s | wrong replies | bad requests | failed peers "
              "| server errors before the stop | ServerStartUp |\n%s\n",
              row);
  bool clean = total.wrong_replies == 0 && g_bad_requests == 0 && failed_peers == 0 && server_errors == 0 && stopped;
  return clean ? 0 : 1;
}
