#!/bin/sh
# The network host end to end through the real library on loopback: `serve --invert` in
# the background, `send` of empty, small and 2 MiB frames (each reply checked by send),
# then Ctrl-C (SIGINT) must stop the server through ServerBasicNetExit and end it cleanly.
host=$1
work=$(mktemp -d) || exit 1
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  echo "-- server output:"; cat "$work/serve.out"
  exit 1
}

# A port from the process id, and the next ones while the server reports it cannot start.
port=$((20000 + $$ % 20000))
for attempt in 1 2 3 4 5; do
  "$host" serve --port $port --invert >"$work/serve.out" 2>&1 &
  server=$!
  for wait in 1 2 3 4 5 6 7 8 9 10; do
    grep -q "^serving on port" "$work/serve.out" && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.2
  done
  sleep 0.2
  kill -0 "$server" 2>/dev/null && break
  server=
  port=$((port + 1))
done
[ -n "$server" ] || fail "the server did not start"

for size in 0 1K 2M; do
  "$host" send --port $port --size $size --count 5 >"$work/send.out" 2>&1 || {
    cat "$work/send.out"; fail "send --size $size"; }
  grep -q "(0 echoed, 5 inverted)" "$work/send.out" || { cat "$work/send.out"; fail "replies of size $size"; }
done

kill -INT "$server"
for wait in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  kill -0 "$server" 2>/dev/null || break
  sleep 0.25
done
kill -0 "$server" 2>/dev/null && fail "the server still runs 5 s after Ctrl-C"
wait "$server"
code=$?
server=
[ $code -eq 0 ] || fail "the server ended with $code after Ctrl-C"
grep -q "stopped after answering 15 frames" "$work/serve.out" || fail "the server's count of frames"
echo "passed"
