#!/usr/bin/env python3
"""Reads a Prometheus text file with prometheus_client's parser, strictly,
and prints its samples, one a line: NAME TAB LABEL=HEX... TAB VALUE (each
label value in hexadecimal UTF-8, the value with three decimals).

The parser itself is lax (it passes over comment lines it does not know
and makes a family of its own, untyped, for a sample outside its family),
so this also refuses: a line that is neither HELP, TYPE nor a sample, a
blank line, a text that does not end in a line feed, a family without its
HELP or TYPE or seen twice, a sample with a time stamp, one sample twice,
and any sample line the parser did not turn into a sample.

  prom_parse.py FILE
Exits 0 with the samples, 1 with the reason, 77 without prometheus_client.
"""
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError as e:
    print("no prometheus_client: %s" % e, file=sys.stderr)
    sys.exit(77)


def fail(why):
    print(why, file=sys.stderr)
    sys.exit(1)


def main(path):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    if not text.endswith("\n"):
        fail("the text does not end in a line feed")
    sample_lines = 0
    for number, line in enumerate(text.split("\n")[:-1], 1):
        if line == "":
            fail("line %d is blank" % number)
        if line.startswith("#"):
            if not (line.startswith("# HELP ") or line.startswith("# TYPE ")):
                fail("line %d is a comment that is neither HELP nor TYPE: %r" % (number, line))
        else:
            sample_lines += 1
    try:
        families = list(text_string_to_metric_families(text))
    except ValueError as e:
        fail("the parser refuses the text: %s" % e)
    seen_families, seen_samples, out = set(), set(), []
    for family in families:
        if family.name in seen_families:
            fail("the family %s comes twice" % family.name)
        seen_families.add(family.name)
        if family.type not in ("counter", "gauge"):
            fail("the family %s has no TYPE of counter or gauge (%s)" % (family.name, family.type))
        if not family.documentation:
            fail("the family %s has no HELP" % family.name)
        for s in family.samples:
            if s.timestamp is not None:
                fail("the sample %s has a time stamp" % s.name)
            key = (s.name, tuple(sorted(s.labels.items())))
            if key in seen_samples:
                fail("the sample %s %s comes twice" % key)
            seen_samples.add(key)
            labels = ",".join("%s=%s" % (k, v.encode("utf-8").hex()) for k, v in sorted(s.labels.items()))
            out.append("%s\t%s\t%.3f" % (s.name, labels, s.value))
    if len(out) != sample_lines:
        fail("%d sample lines, but the parser made %d samples of them" % (sample_lines, len(out)))
    sys.stdout.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        fail("usage: prom_parse.py FILE")
    main(sys.argv[1])
