# decoys.sh: entries beside the contacts that name nobody. Sourced by the
# benchmarks (after they set $run), not run.

# By default the benchmarks install the decoys name dialling installs (the
# working directory's config/recog/decoys.txt); DECOYS=none leaves them out.
# DECOYS=FILE adds each of its lines (a word of the dictionary, words joined
# by "_", or phones "/k/_/aa/"; a line "word phones" as decoys.txt writes it
# gives the phones; "#" starts a comment) to a vocabulary with an empty
# meaning: when one wins, the result is "not recognised". DECOYS=words:N takes N plain
# dictionary words of 3 to 6 letters spread over the dictionary, none of them
# a word of the test recordings (CORPUS_DIR) or a distractor name of the
# benchmarks; DECOYS=cv:N and cvc:N the first N consonant-vowel or
# consonant-vowel-consonant phone strings of broad classes. A decoy whose
# phones are within DECOY_MINDIST-1 edits of an alternative of a name of the
# list (default 2, as name dialling: a copy of one or one phone away) is left
# out, so that no name is lost to a near copy of itself.
if [[ -z ${DECOYS+set} && -f ${run:-}/config/recog/decoys.txt ]]; then
  DECOYS=$run/config/recog/decoys.txt
fi
[[ ${DECOYS:-} != none ]] || DECOYS=
decoy_set() {  # kind:N dictionary corpus-dir -> decoys, one a line
  local kind=${1%%:*} n=${1#*:}
  case $kind in
    words)
      local tests=("$3"/test-*.tsv)
      [[ -e ${tests[0]} ]] || tests=(/dev/null)
      awk -v n="$n" 'FILENAME != ARGV[ARGC - 1] { split($2, w, " "); for (i in w) t[w[i]] = 1; next }
        FNR % 97 == 13 || FNR % 97 == 0 { next }
        FNR % 53 == 7 && $1 ~ /^[a-z]+$/ && length($1) >= 3 && length($1) <= 6 && !($1 in t) { c[++m] = $1 }
        END { s = int(m / n); if (s < 1) s = 1; for (i = 0; i < n && 1 + i * s <= m; i++) print c[1 + i * s] }' \
        FS='\t' "${tests[@]}" FS=' ' "$2" ;;
    cv | cvc)
      local c v e
      for c in t k s m l p b d g f sh n r w hh ch; do
        for v in aa iy uw ah eh ow ay; do
          if [[ $kind == cv ]]; then echo "/$c/_/$v/"; else for e in t n s l; do echo "/$c/_/$v/_/$e/"; done; fi
        done
      done | head -n "$n" ;;
    *) sed 's/#.*//' "$1" | awk 'NF { print (NF > 1 ? $2 : $1) }' ;;
  esac
}

append_decoys() {  # voc-file dictionary [corpus-dir]
  [[ -n ${DECOYS:-} ]] || return 0
  awk -v mind="${DECOY_MINDIST:-2}" '
    function phones(p,   n, t, i, j, k, m, q, out) {  # "(a_b)" or "/x/_/y/" -> "x y"
      gsub(/[()]/, "", p); n = split(p, t, "_"); out = ""
      for (i = 1; i <= n; i++) {
        if (t[i] ~ /^\//) { q = t[i]; gsub(/\//, "", q) }
        else if (t[i] in pr) q = pr[t[i]]
        else return ""
        out = out (out == "" ? "" : " ") q
      }
      return out
    }
    function dist(a, b,   x, y, na, nb, i, j, d, c) {
      na = split(a, x, " "); nb = split(b, y, " ")
      for (j = 0; j <= nb; j++) d[0, j] = j
      for (i = 1; i <= na; i++) {
        d[i, 0] = i
        for (j = 1; j <= nb; j++) {
          c = d[i - 1, j - 1] + (x[i] != y[j])
          if (d[i - 1, j] + 1 < c) c = d[i - 1, j] + 1
          if (d[i, j - 1] + 1 < c) c = d[i, j - 1] + 1
          d[i, j] = c
        }
      }
      return d[na, nb]
    }
    FILENAME == ARGV[1] { w = tolower($1); if (w ~ /\(/ || w in pr) next
                          $1 = ""; q = tolower(substr($0, 2)); gsub(/[0-9]/, "", q); pr[w] = q; next }
    FILENAME == ARGV[2] { print; split($0, f, "\t"); e = f[1]; gsub(/[()]/, "", e); gsub(/__/, "_", e)
                          m = split(e, alt, " "); for (i = 1; i <= m; i++) name[++n] = phones(alt[i]); next }
    { d = $1; p = phones(d); if (p == "") next
      for (i = 1; i <= n; i++) if (name[i] != "" && dist(p, name[i]) < mind) next
      printf "(%s)\t\n", d }' "$2" "$1" <(decoy_set "$DECOYS" "$2" "${3:-${CORPUS_DIR:-}}") >"$1.tmp"
  mv "$1.tmp" "$1"
}
