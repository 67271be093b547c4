#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets:
#   DIR/corpus-ida_e_volta   plain inputs of several shapes, 0 bytes to 1 MiB
#   DIR/corpus-descomprime   the same inputs compressed by the zempra binary
#                            (random ones with the full tree among them), some
#                            cut short, the hand-written files of sementes.txt,
#                            trees at and past the 256-leaf bound, and a full
#                            tree with repeated symbols
#   DIR/corpus-fluxo         the same compressed files, for the C interface's
#                            in-memory and streaming decompression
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

# --- inputs long enough for the decoder's groups (a group of full segments
# takes 48 KiB of codes): text, in which the decoders fall back into step and
# join; 128 byte values in turn, whose codes are all 7 bits, so that decoders
# started 8 * a power of two of bits apart (not a multiple of 7) never join;
# and the two one after the other.
texto() {  # texto BYTES SEED: English-like words, 70-column lines
  awk -v n="$1" -v semente="$2" 'BEGIN {
    srand(semente)
    letras = "eeeeeeeeeeeetttttttttaaaaaaaaooooooooiiiiiiinnnnnnnsssssshhhhhhrrrrrrddddllllcccuuummwwffggyyppbbvk"
    for (i = 0; i < 2000; i++) {
      w = ""; k = 1 + int(rand() * 8)
      for (j = 0; j < k; j++) w = w substr(letras, 1 + int(rand() * length(letras)), 1)
      voc[i] = w
    }
    # Exactly n bytes, the last word cut short: a reader that stops early
    # (head -c) would kill awk with SIGPIPE, a failure under pipefail.
    while (total < n) {
      w = voc[(int(1 / (rand() + 1e-6)) - 1) % 2000]
      coluna += length(w) + 1
      if (coluna > 70) { s = w "\n"; coluna = 0 } else s = w " "
      if (total + length(s) > n) s = substr(s, 1, n - total)
      printf "%s", s; total += length(s)
    }
  }'
}
ciclo() {  # ciclo BYTES: 0, 1, ..., 127, 0, 1, ... by doubling
  head -c 128 "$planos/todos_os_bytes" >"$planos/.ciclo"
  while [ "$(wc -c <"$planos/.ciclo")" -lt "$1" ]; do cat "$planos/.ciclo" "$planos/.ciclo" >"$planos/.ciclo2"; mv "$planos/.ciclo2" "$planos/.ciclo"; done
  head -c "$1" "$planos/.ciclo"
  rm -f "$planos/.ciclo"
}
# Uniform random bytes, seeded: every value about equally often, which
# makes the full tree (every code 8 bits long) that the byte map codes.
aleatorio() {  # aleatorio BYTES SEED
  LC_ALL=C awk -v n="$1" -v semente="$2" 'BEGIN { srand(semente); for (i = 0; i < n; i++) printf "%c", int(rand() * 256) }'
}
texto 16384 1 >"$planos/texto_16k"
texto 131072 2 >"$planos/texto_128k"
texto 262144 3 >"$planos/texto_256k"
texto 1048576 4 >"$planos/texto_1m"
ciclo 98304 >"$planos/ciclo_96k"
ciclo 524288 >"$planos/ciclo_512k"
{ texto 131072 5; ciclo 131072; } >"$planos/texto_e_ciclo_256k"
aleatorio 100000 6 >"$planos/aleatorio_100k"
aleatorio 280000 7 >"$planos/aleatorio_280k"

# --- compressed inputs: everything above, through the binary
for f in "$planos"/*; do
  "$bin" c "$f" "$comprimidos/$(basename "$f").z" >/dev/null
done

# The long ones cut, so that the groups (or the byte map) run and the file
# then ends.
for f in texto_256k ciclo_512k aleatorio_280k; do
  head -c 100000 "$comprimidos/$f.z" >"$comprimidos/$f.cortado.z"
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

# --- a full tree that repeats symbols, as only a damaged file has it: the
# compressed random file with its tree's 256 leaves given the symbols 0..15
# over and over. Every leaf stays 8 levels down, so the 4-byte header, the
# 2,559 bits of the tree and the payload's first bit still fill 324 bytes,
# and the payload after them is the original one.
arvore_cheia() {  # arvore_cheia DEPTH: the complete tree below, in pre-order
  if (($1 == 8)); then
    bits+="1$(bin8 $((folha % 16)))"
    folha=$((folha + 1))
  else
    bits+=0
    arvore_cheia $(($1 + 1))
    arvore_cheia $(($1 + 1))
  fi
}
original="$comprimidos/aleatorio_100k.z"
bits="" folha=0
arvore_cheia 0
bits+=$(($(od -An -j 323 -N 1 -tu1 "$original") & 1))
{ head -c 4 "$original"; de_bits "$bits"; tail -c +325 "$original"; } >"$comprimidos/arvore_cheia_repetida.z"

fluxo="$dir/corpus-fluxo"
mkdir -p "$fluxo"
cp "$comprimidos"/* "$fluxo"/

echo "seeds: $(ls "$planos" | wc -l) in $planos, $(ls "$comprimidos" | wc -l) in $comprimidos and $fluxo"
