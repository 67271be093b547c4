#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets:
#   DIR/corpus-ida_e_volta   plain inputs: every data shape the tests use
#                            (zempra_datagen shapes), at lengths from 0 bytes
#                            to 1 MiB, and a few written by hand
#   DIR/corpus-descomprime   the same inputs compressed by the zempra binary
#                            (random ones with the full tree among them), some
#                            cut short, the hand-written files of sementes.txt,
#                            trees at and past the 256-leaf bound, and a full
#                            tree with repeated symbols
#   DIR/corpus-fluxo         the same compressed files, for the C interface's
#                            in-memory and streaming decompression
# Usage: fuzz/make_seeds.sh ZEMPRA_BINARY [DIR]   (DIR defaults to fuzz/)
# The shapes come from zempra_datagen, which any build with the tests, the
# fuzz targets or the benchmarks makes beside the binary (BUILD/apoio/), or
# from $ZEMPRA_DATAGEN.
set -euo pipefail
aqui="$(cd "$(dirname "$0")" && pwd)"
bin="$1"
dir="${2:-$aqui}"
datagen="${ZEMPRA_DATAGEN:-$(dirname "$bin")/apoio/zempra_datagen}"
if [ ! -x "$datagen" ]; then
  echo "make_seeds.sh: no zempra_datagen at $datagen: build the tests (-DZEMPRA_TESTS=ON) in the binary's build folder, or set ZEMPRA_DATAGEN" >&2
  exit 1
fi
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

# --- plain inputs: a few by hand
: >"$planos/vazio"
printf a >"$planos/a"
printf aaaa >"$planos/aaaa"
printf ab >"$planos/ab"
printf aab >"$planos/aab"
printf abracadabra >"$planos/abracadabra"
sed -n '1,40p' "$0" >"$planos/texto"

# shape BYTES SEED: the shape's bytes, into a file named after them
forma() { "$datagen" "$1" "$2" "$3" "$planos/$1_$2"; }

# Every shape, short and past the coder's 256 KiB block.
for f in $("$datagen" shapes | sed 's/:.*//'); do
  forma "$f" 1000 1
  forma "$f" 300000 2
done
# The shortest ones, one of each count and the deepest tree 4180 bytes make.
forma ciclo_de_256 256 0
forma codigos_longos_em_sequencia 4180 0

# Inputs long enough for the decoder's groups (a group of full segments
# takes 48 KiB of codes): text, in which the decoders fall back into step and
# join; 128 byte values in turn, whose codes are all 7 bits, so that decoders
# started 8 * a power of two of bits apart (not a multiple of 7) never join;
# the two one after the other; and uniform bytes, which make the full tree
# (every code 8 bits long) that the byte map codes.
forma texto 16384 1
forma texto 131072 2
forma texto 262144 3
forma texto 1048576 4
forma ciclo_de_128 98304 0
forma ciclo_de_128 524288 0
"$datagen" texto 131072 5 "$planos/.texto"
"$datagen" ciclo_de_128 131072 0 "$planos/.ciclo"
cat "$planos/.texto" "$planos/.ciclo" >"$planos/texto_e_ciclo_262144"
rm -f "$planos/.texto" "$planos/.ciclo"
forma todos_os_valores 100000 6
forma todos_os_valores 280000 7

# --- compressed inputs: everything above, through the binary
for f in "$planos"/*; do
  "$bin" c "$f" "$comprimidos/$(basename "$f").z" >/dev/null
done

# The long ones cut, so that the groups (or the byte map) run and the file
# then ends.
for f in texto_262144 ciclo_de_128_524288 todos_os_valores_280000; do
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
original="$comprimidos/todos_os_valores_100000.z"
bits="" folha=0
arvore_cheia 0
bits+=$(($(od -An -j 323 -N 1 -tu1 "$original") & 1))
{ head -c 4 "$original"; de_bits "$bits"; tail -c +325 "$original"; } >"$comprimidos/arvore_cheia_repetida.z"

fluxo="$dir/corpus-fluxo"
mkdir -p "$fluxo"
cp "$comprimidos"/* "$fluxo"/

echo "seeds: $(ls "$planos" | wc -l) in $planos, $(ls "$comprimidos" | wc -l) in $comprimidos and $fluxo"
