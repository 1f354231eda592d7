"""Compares the message template of the sources with the catalogues; used by check-catalogues.sh.

Usage: check_catalogues.py TEMPLATE CATALOGUE...
Prints one line per fault ("<catalogue>: <what>: <msgid>") and exits 1 when there is any: an id
of the template that a catalogue lacks, leaves untranslated or marks fuzzy, a translation whose
"{placeholder}" names differ from its id's, or one that uses a word its language's catalogue
avoids for one of the product's terms (German says "Snapshot", never "Schnappschuss").
"""
import ast
import re
import sys

PLACEHOLDER = re.compile(r"\{[A-Za-z_][A-Za-z0-9_]*\}")

# Words a catalogue must not use, by the catalogue's file name: each language names a term once.
AVOIDED = {"de.po": [("schnappschuss", "Snapshot")]}


def entries(path):
    """The live entries of a .po/.pot file: dicts with msgid, msgid_plural, msgstr (a list) and fuzzy."""
    out, cur, key, flags = [], None, None, ""

    def finish():
        if cur is not None and cur["msgid"] != "":
            out.append(cur)

    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if line.startswith("#~"):
                continue  # an obsolete entry: no longer part of the catalogue
            if line.startswith("#,"):
                finish()
                cur, key = None, None
                flags = line
                continue
            if line.startswith("#") or not line:
                continue
            m = re.match(r"^(msgid_plural|msgid|msgstr(?:\[(\d+)\])?)\s+(\".*\")$", line)
            if m:
                word, index, text = m.group(1), m.group(2), ast.literal_eval(m.group(3))
                if word == "msgid":
                    finish()
                    cur = {"msgid": "", "msgid_plural": None, "msgstr": [], "fuzzy": "fuzzy" in flags}
                    flags = ""
                if cur is None:
                    continue
                if word.startswith("msgstr"):
                    cur["msgstr"].append(text)
                    key = ("msgstr", len(cur["msgstr"]) - 1)
                else:
                    cur[word] = text
                    key = (word, None)
            elif line.startswith('"') and cur is not None and key is not None:
                text = ast.literal_eval(line)
                if key[0] == "msgstr":
                    cur["msgstr"][key[1]] += text
                else:
                    cur[key[0]] += text
    finish()
    return out


def placeholders(text):
    return set(PLACEHOLDER.findall(text))


def main(template, catalogues):
    wanted = entries(template)
    faults = []
    for path in catalogues:
        have = {e["msgid"]: e for e in entries(path)}
        for w in wanted:
            msgid = w["msgid"]
            e = have.get(msgid)
            if e is None:
                faults.append(f"{path}: missing: {msgid!r}")
                continue
            if w["msgid_plural"] is not None and e["msgid_plural"] is None:
                faults.append(f"{path}: no plural forms: {msgid!r}")
                continue
            if e["fuzzy"]:
                faults.append(f"{path}: fuzzy: {msgid!r}")
                continue
            if not e["msgstr"] or any(s == "" for s in e["msgstr"]):
                faults.append(f"{path}: untranslated: {msgid!r}")
                continue
            for word, term in AVOIDED.get(path.rsplit("/", 1)[-1], []):
                if any(word in s.lower() for s in e["msgstr"]):
                    faults.append(f"{path}: says {word!r} for {term!r}: {msgid!r}")
            expected = placeholders(msgid) | placeholders(w["msgid_plural"] or "")
            for s in e["msgstr"]:
                got = placeholders(s)
                if got != expected:
                    lost = ", ".join(sorted(expected - got))
                    added = ", ".join(sorted(got - expected))
                    what = "; ".join(x for x in (lost and "drops " + lost, added and "adds " + added) if x)
                    faults.append(f"{path}: placeholder {what}: {msgid!r} -> {s!r}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
