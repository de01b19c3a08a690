#!/usr/bin/python3
"""The symbol font cut down to the symbols the interface names.

Symbols are ligatures: the font turns the letters of a name such as "home" into its picture.
  symbol_font.py subset FONT OUT NAMES_FILE   writes OUT (WOFF2) with the ligatures of the
                                              names in NAMES_FILE (one a line) that FONT has
  symbol_font.py list FONT                    prints {"axes": [...], "names": [...]} of FONT
"""

import json
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

NAME_CHARACTERS = set("abcdefghijklmnopqrstuvwxyz0123456789_")


def lookups(font, lookup_type):
    """The subtables of one kind in the font's substitution table, extensions unwrapped."""
    if "GSUB" not in font:
        return
    for lookup in font["GSUB"].table.LookupList.Lookup:
        for table in lookup.SubTable:
            if lookup.LookupType == 7:
                table = table.ExtSubTable
            if table.LookupType == lookup_type:
                yield table


def ligatures(font):
    """Each symbol name of the font with the glyph that its letters become."""
    letters = {}
    for code, glyph in font.getBestCmap().items():
        # Capitals share the glyphs of the small letters; names are written small.
        if glyph not in letters or chr(code) in NAME_CHARACTERS:
            letters[glyph] = chr(code)
    found = {}
    for table in lookups(font, 4):
        for first, entries in table.ligatures.items():
            for entry in entries:
                parts = [first, *entry.Component]
                if all(part in letters for part in parts):
                    found.setdefault("".join(letters[part] for part in parts), entry.LigGlyph)
    return found


def alternates(font, glyphs):
    """The glyphs that single substitutions put in place of `glyphs`: the filled forms, which
    the font's FILL axis swaps in."""
    found = set()
    for table in lookups(font, 1):
        for source, target in table.mapping.items():
            if source in glyphs:
                found.add(target)
    return found


def write_subset(source, target, names):
    font = TTFont(source)
    known = ligatures(font)
    wanted = sorted(name for name in names if name in known)
    glyphs = {known[name] for name in wanted}
    glyphs |= alternates(font, glyphs)
    options = subset.Options()
    options.flavor = "woff2"
    options.layout_features = ["*"]
    # The letters alone would pull in every ligature of the font; the glyphs are given instead.
    options.layout_closure = False
    options.name_IDs = ["*"]
    options.notdef_outline = True
    subsetter = subset.Subsetter(options)
    subsetter.populate(glyphs=sorted(glyphs), text="".join(wanted) + " ")
    subsetter.subset(font)
    font.save(target)
    return wanted


def describe(path):
    font = TTFont(path)
    axes = [axis.axisTag for axis in font["fvar"].axes] if "fvar" in font else []
    return {"axes": axes, "names": sorted(ligatures(font))}


def main(args):
    if len(args) == 4 and args[0] == "subset":
        with open(args[3], encoding="utf-8") as listed:
            names = {line.strip() for line in listed if line.strip()}
        write_subset(args[1], args[2], names)
        return 0
    if len(args) == 2 and args[0] == "list":
        print(json.dumps(describe(args[1])))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
