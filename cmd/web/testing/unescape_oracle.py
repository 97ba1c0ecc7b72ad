#!/usr/bin/env python3
"""Expected decodings of character references in text, from an independent
decoder (Python's html.unescape), one case a line: the input and the expected
output as hex of their UTF-8 bytes, separated by a tab.

One correction: for numeric references to control characters and
non-characters that need no replacement (U+0001, U+007F, U+FDD0, U+FFFE, ...)
html.unescape returns nothing, while the HTML standard keeps the code point
(it only reports a parse error). The expected output keeps the code point.
"""
import html
import html.entities
import sys


def standard_unescape(text):
    return html.unescape(text)


def numeric_cases():
    points = set()
    for lo, hi in [(0, 0x21), (0x7E, 0xA1), (0xD7FE, 0xD802), (0xDBFE, 0xDC02), (0xDFFE, 0xE001),
                   (0xFDCF, 0xFDF1), (0xFFFC, 0x10001), (0x1FFFE, 0x20000), (0x10FFFE, 0x110002)]:
        points.update(range(lo, hi))
    points.update([0x41, 0xE9, 0x20AC, 0x1F600, 0xFFFFFFFF, 0x100000000, 10 ** 30])
    kept = html._invalid_codepoints - set(html._invalid_charrefs)
    for cp in sorted(points):
        for form in ("&#%d" % cp, "&#x%x" % cp, "&#X%X" % cp, "&#x%08x" % cp):
            for end in (";", "", ";x", "z"):
                text = form + end
                expected = standard_unescape(text)
                if cp in kept:
                    expected = chr(cp) + (end[1:] if end.startswith(";") else end)
                yield text, expected


def named_cases():
    for name in html.entities.html5:
        bare = name.rstrip(";")
        for text in ("&" + name, "&" + bare, "a&" + name + "b", "&" + bare + "x;", "&" + bare + "Q", "&" + bare + " y",
                     "&&" + name):
            yield text, standard_unescape(text)


def tricky_cases():
    for text in ["&amp", "a&amp", "&ampxyz", "&notit;", "&notin", "&notin;", "&#x;", "&#X;", "&#;", "&#", "&", "&&",
                 "& amp;", "&#x41", "&#65abc", "&#x41g", "&AMP;", "&AMP", "&Amp;", "&;", "&amp;amp;", "&lt;&gt",
                 "&CounterClockwiseContourIntegral;", "&CounterClockwiseContourIntegral", "&copy2026", "&copy;2026",
                 "&ltx", "&lt;x", "&nbsp&nbsp;", "&frac12;", "&frac1", "&#0;", "&#00000000065;", "&#x0000041",
                 "Fish &amp; chips&nbsp;&nbsp;today", "\u00e9&eacute\u00e9", "&zzzz;", "&nosuchname;", "&#-1;",
                 "&#+1;", "&#x+1;", "&#xZ;", "&#a;", "&amp&amp&amp"]:
        yield text, standard_unescape(text)


def main():
    out = sys.stdout
    for cases in (numeric_cases(), named_cases(), tricky_cases()):
        for text, expected in cases:
            out.write(text.encode("utf-8").hex() + "\t" + expected.encode("utf-8", "surrogatepass").hex() + "\n")


if __name__ == "__main__":
    main()
