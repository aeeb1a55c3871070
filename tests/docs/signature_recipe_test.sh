#!/bin/sh
# Runs the README's stock-tools check of a signed package (the sh block
# after "**What is signed.**") on a package named setup.run: it must accept
# the package as built, and refuse it once a byte of its archive, or of its
# digest list, is changed. The manual page must show the same commands.
# Usage: signature_recipe_test.sh README PAGE STUB
set -eu
export LC_ALL=C
readme=$1 page=$2 stub=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

awk '/^\*\*What is signed\.\*\*/ { found = 1 } found && /^```sh$/ { inside = 1; next }
     inside && /^```/ { exit } inside { print }' "$readme" >"$tmp/recipe.sh"
[ -s "$tmp/recipe.sh" ] || fail "no recipe after **What is signed.** in the README"
awk '/^\.Bd -literal/ { inside = 1; block = ""; next } inside && /^\.Ed/ { inside = 0; if (block ~ /sha256sum/) print block; next }
     inside { gsub(/\\e/, "\\"); block = block $0 "\n" }' "$page" | sed '$d' >"$tmp/page.sh"
cmp -s "$tmp/recipe.sh" "$tmp/page.sh" || fail "the manual page's recipe differs from the README's"

cd "$tmp"
ssh-keygen -q -t ed25519 -N '' -C recipe -f key
fingerprint=$(ssh-keygen -lf key.pub | cut -d' ' -f2)
printf 'echo hello\n' >install.sh
# Three chunks of 1 MiB, the last one short.
head -c 2500000 /dev/urandom >data.bin
tar -cf payload.tar install.sh data.bin
"$stub" --create built.run payload.tar --sign key
size=$(wc -c <payload.tar) total=$(wc -c <built.run)
archive=$((total - size - 3 * 32))

check() {  # PACKAGE EXPECTED-STATUS EXPECTED-OUTPUT
  cp "$1" setup.run
  status=0
  out=$(sh recipe.sh 2>&1) || status=$?
  [ "$status" = "$2" ] || fail "$1: status $status, not $2: $out"
  [ "$out" = "$3" ] || fail "$1: printed: $out"
}
good="Good \"quarnel\" signature with ED25519 key $fingerprint"
check built.run 0 "$good
All 3 chunks match their signed digests"
# One byte changed in the middle of the archive: the signature holds, the
# chunk does not.
cp built.run changed.run
printf 'X' | dd of=changed.run bs=1 seek=$((archive + 1500000)) conv=notrunc 2>/dev/null
check changed.run 1 "$good
setup.run is refused"
# One byte of the digest list changed: the signature fails.
cp built.run list.run
printf 'X' | dd of=list.run bs=1 seek=$((total - 40)) conv=notrunc 2>/dev/null
status=0
cp list.run setup.run
out=$(sh recipe.sh 2>&1) || status=$?
[ "$status" = 1 ] || fail "list.run: status $status: $out"
case $out in *"Good \"quarnel\""* | *"chunks match"*) fail "list.run passed: $out" ;; esac
echo "signature recipe: OK"
