# caller-line.sh: recordings as a caller's telephone line brings them to the
# attendant. Sourced by the benchmarks, not run.

# 0.4 s of line noise before and after the speech and low noise under it (a
# caller starts and stops talking on an open line, never in digital
# silence), 300-3400 Hz through mu-law, 8 kHz. Seeded: the same file twice.
caller_line() {  # out tmp-prefix inputs... (joined in that order)
  local out=$1 tmp=$2 dur
  shift 2
  sox -R -D "$@" -r 8000 -c 1 -b 16 "$tmp.s.wav"
  sox -R -D -n -r 8000 -c 1 -b 16 "$tmp.pad.wav" synth 0.4 whitenoise vol 0.002
  sox -R -D "$tmp.pad.wav" "$tmp.s.wav" "$tmp.pad.wav" "$tmp.p.wav"
  dur=$(soxi -D "$tmp.p.wav")
  sox -R -D -n -r 8000 -c 1 -b 16 "$tmp.n.wav" synth "$dur" whitenoise vol 0.002
  sox -R -D -m "$tmp.p.wav" "$tmp.n.wav" -e mu-law -t wav - sinc 300-3400 |
    sox -R -D -t wav - -e signed -b 16 "$out"
  rm -f "$tmp".{s,pad,p,n}.wav
}
