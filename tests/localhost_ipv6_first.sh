#!/bin/sh
# Runs a test program with "localhost" resolving to ::1 before 127.0.0.1, as Debian's own
# /etc/hosts has it, in a mount namespace of its own, so that tests of loopback names pass
# whichever address comes first. Skipped (77) where no mount namespace can be made.
set -eu
hosts=$(mktemp "${TMPDIR:-/tmp}/tessaryn-hosts.XXXXXX")
trap 'rm -f "$hosts"' EXIT
printf '::1\tlocalhost ip6-localhost ip6-loopback\n127.0.0.1\tlocalhost\n' >"$hosts"
if ! unshare -m sh -c 'mount --bind "$0" /etc/hosts' "$hosts" 2>/dev/null; then
  echo "skipped: no mount namespace for a hosts file of our own"
  exit 77
fi
unshare -m sh -c 'mount --bind "$0" /etc/hosts && exec "$@"' "$hosts" "$@"
