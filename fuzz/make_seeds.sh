#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets:
#   DIR/corpus-ida_e_volta   plain inputs of several shapes
#   DIR/corpus-descomprime   the same inputs compressed by the zempra binary,
#                            the hand-written files of sementes.txt, and trees
#                            at and past the 256-leaf bound
# Usage: fuzz/make_seeds.sh ZEMPRA_BINARY [DIR]   (DIR defaults to fuzz/)
set -euo pipefail
aqui="$(cd "$(dirname "$0")" && pwd)"
bin="$1"
dir="${2:-$aqui}"
planos="$dir/corpus-ida_e_volta"
comprimidos="$dir/corpus-descomprime"
mkdir -p "$planos" "$comprimidos"

# Bytes from hex digits ("0b 00 58").
de_hex() {
  local d
  d="$(tr -d ' \n' <<<"$1")"
  for ((i = 0; i < ${#d}; i += 2)); do printf "\\x${d:i:2}"; done
}

# Bytes from a string of 0s and 1s, zero-padded to a whole byte.
de_bits() {
  local b="$1"
  while ((${#b} % 8)); do b+=0; done
  for ((i = 0; i < ${#b}; i += 8)); do printf "\\x$(printf %02x $((2#${b:i:8})))"; done
}

# n copies of a byte given in hex
repete() { for ((i = 0; i < $2; i++)); do printf "\\x$1"; done; }

# --- plain inputs
: >"$planos/vazio"
printf a >"$planos/a"
printf aaaa >"$planos/aaaa"
printf ab >"$planos/ab"
printf aab >"$planos/aab"
printf abracadabra >"$planos/abracadabra"
repete 61 1000 >"$planos/mil_a"
for ((v = 0; v < 256; v++)); do printf "\\x$(printf %02x $v)"; done >"$planos/todos_os_bytes"
# Fibonacci-like weights: byte k occurs F(k) times, the deepest tree that
# this many bytes can make.
{
  a=1 b=1
  for ((k = 0; k < 17; k++)); do
    repete "$(printf %02x $((k + 65)))" "$a"
    t=$((a + b)) a=$b b=$t
  done
} >"$planos/fibonacci"
sed -n '1,40p' "$0" >"$planos/texto"

# --- compressed inputs: everything above, through the binary
for f in "$planos"/*; do
  "$bin" c "$f" "$comprimidos/$(basename "$f").z" >/dev/null
done

# --- hand-written compressed files
while IFS= read -r linha; do
  [[ -z "$linha" || "$linha" == \#* ]] && continue
  de_hex "${linha#*:}" >"$comprimidos/${linha%%:*}"
done <"$aqui/sementes.txt"

# --- right combs: k-1 times "0, leaf", then a last leaf. 256 leaves is the
# largest tree a file may hold; 257 is refused. Header N=1, then the payload
# of k-1 one bits that leads to the deepest leaf.
bin8() { for ((j = 7; j >= 0; j--)); do printf %d $((($1 >> j) & 1)); done; }
pente() {
  local k=$1 bits="" s
  for ((s = 0; s < k - 1; s++)); do bits+="01$(bin8 $((s % 256)))"; done
  bits+="1$(bin8 255)"
  for ((s = 0; s < k - 1; s++)); do bits+=1; done
  de_hex "01 00 00 00"
  de_bits "$bits"
}
pente 256 >"$comprimidos/pente_256"
pente 257 >"$comprimidos/pente_257"

echo "seeds: $(ls "$planos" | wc -l) in $planos, $(ls "$comprimidos" | wc -l) in $comprimidos"
