# IPA (espeak-ng --ipa) of one word -> our phone names, or "" when a sound has
# no clean counterpart. Byte-wise longest match (C locale).
BEGIN {
  n = split("tʃʲ ch tʃ ch dʒ jh ts /t/_/s/ dz /d/_/z/ ɕː sh ɕ sh ʂ sh ʐ zh ʃ sh ʒ zh θ th ð dh " \
            "ŋ ng ɲ /n/_/y/ ʎ /l/_/y/ ɭ l β b ɣ g j y w w h hh " \
            "p p b b t t d d k k g g f f v v s s z z m m n n l l " \
            "eɪ ey aɪ ay aʊ aw ɔɪ oy " \
            "a aa ɑ aa æ ae e ey ɛ eh i iy ɪ ih o ow ɔ ao u uw ʊ uh ə ah ʌ ah ɐ ah ɨ ih", t, " ")
  for (k = 1; k < n; k += 2) map[t[k]] = t[k + 1]
  if (lang == "ru") map["y"] = "ih"
  skip["ˈ"] = skip["ˌ"] = skip["ː"] = skip["ʲ"] = skip["-"] = 1
}
{
  s = $0; gsub(/[ \t]/, "", s); out = ""; ok = 1
  while (s != "" && ok) {
    hit = 0
    for (len = 6; len >= 1; len--) {
      c = substr(s, 1, len)
      if (c in skip) { s = substr(s, len + 1); hit = 1; break }
      if (c in map) {
        p = map[c]; gsub(/_/, " ", p); if (p !~ /^\//) p = "/" p "/"
        out = out (out == "" ? "" : " ") p; s = substr(s, len + 1); hit = 1; break
      }
    }
    if (!hit) ok = 0
  }
  print ok ? out : ""
}
