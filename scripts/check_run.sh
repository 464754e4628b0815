#!/usr/bin/env bash
# Checks the README's run command as a newcomer types it: from another folder,
# with a relative ROM path, headless. Standard output must hold exactly the
# benchmark line, and a missing ROM must be named in the error.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cart="$root/build/release/fixtures/cart.bin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/caller/roms"
cp "$cart" "$work/caller/roms/cart.bin"
truncate -s 2097152 "$work/caller/roms/cart.bin"
cd "$work/caller"
export SDL_VIDEODRIVER=dummy SDL_RENDER_DRIVER=software SDL_AUDIODRIVER=dummy

bash "$root/scripts/run.sh" roms/cart.bin --benchmark 60 >"$work/out" 2>"$work/err"
lines=$(wc -l <"$work/out")
if [ "$lines" -ne 1 ] || ! grep -q '^VORNIC_BENCHMARK {' "$work/out"; then
  echo "[check_run] expected one benchmark line on standard output, got $lines:" >&2
  cat "$work/out" >&2
  exit 1
fi

if bash "$root/scripts/run.sh" roms/missing.bin --max-frames 1 >"$work/out" 2>"$work/err"; then
  echo "[check_run] a missing ROM was accepted" >&2
  exit 1
fi
if ! grep -q "roms/missing.bin" "$work/err"; then
  echo "[check_run] the error for a missing ROM does not name it:" >&2
  tail -3 "$work/err" >&2
  exit 1
fi
echo "[check_run] run.sh: relative ROM from another folder, one benchmark line, missing ROM named" >&2
