# mandarin-speech.sh: Mandarin recordings shared by make-corpus (the
# acoustic model) and make-tone-corpus (the tone model). Sourced, not run.
gcin=/usr/share/gcin-voice/ogg

# gcin's directory names are zhuyin with a tone digit (none: 1, "1": neutral).
zhuyin_to_pinyin() {
  awk '
  BEGIN {
    n = split("ㄅ b ㄆ p ㄇ m ㄈ f ㄉ d ㄊ t ㄋ n ㄌ l ㄍ g ㄎ k ㄏ h ㄐ j ㄑ q ㄒ x ㄓ zh ㄔ ch ㄕ sh ㄖ r ㄗ z ㄘ c ㄙ s", a, " ")
    for (i = 1; i < n; i += 2) ini[a[i]] = a[i + 1]
    n = split("ㄚ a ㄛ o ㄜ e ㄞ ai ㄟ ei ㄠ ao ㄡ ou ㄢ an ㄣ en ㄤ ang ㄥ eng ㄦ er ㄧ i ㄧㄚ ia ㄧㄝ ie ㄧㄠ iao ㄧㄡ iu ㄧㄢ ian ㄧㄣ in ㄧㄤ iang ㄧㄥ ing ㄨ u ㄨㄚ ua ㄨㄛ uo ㄨㄞ uai ㄨㄟ ui ㄨㄢ uan ㄨㄣ un ㄨㄤ uang ㄨㄥ ueng ㄩ v ㄩㄝ ve ㄩㄢ van ㄩㄣ vn ㄩㄥ iong", a, " ")
    for (i = 1; i < n; i += 2) fin[a[i]] = a[i + 1]
    n = split("i yi ia ya ie ye iao yao iu you ian yan in yin iang yang ing ying iong yong u wu ua wa uo wo uai wai ui wei uan wan un wen uang wang ueng weng v yu ve yue van yuan vn yun", a, " ")
    for (i = 1; i < n; i += 2) zero[a[i]] = a[i + 1]
  }
  {
    s = $0; tone = 1
    if (s ~ /[1-4]$/) { tone = substr(s, length(s)); s = substr(s, 1, length(s) - 1); if (tone == 1) tone = 5 }
    c = substr(s, 1, 3); i = ""
    if (c in ini) { i = ini[c]; s = substr(s, 4) }
    if (s == "") {
      if (i ~ /^(zh|ch|sh|r|z|c|s)$/) { print $0 "\t" i "i" tone; next }
      print $0 "\t"; next
    }
    if (!(s in fin)) { print $0 "\t"; next }
    f = fin[s]
    if (f == "ueng" && i != "") f = "ong"
    if (i == "") p = (f in zero) ? zero[f] : f
    else if (i ~ /^[jqx]$/ && f ~ /^v/) p = i "u" substr(f, 2)
    else p = i f
    print $0 "\t" p tone
  }'
}
