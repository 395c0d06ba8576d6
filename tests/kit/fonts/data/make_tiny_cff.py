#!/usr/bin/python3
# Makes the small CFF (OpenType "OTTO") fonts of the font tests, into the folder given:
#   tiny_cff.otf             every printable ASCII character and a few Japanese ones as
#                            plain shapes, "H" through a global and a local subroutine, so
#                            that stb_truetype's CFF paths (INDEX, DICT, Private DICT,
#                            subroutines, charstrings) are all taken;
#   tiny_cff_deep_subrs.otf  "H" calls nine subroutines deep, each calling the next 200
#                            times: within stb_truetype's depth limit, but it never ends;
#   tiny_cff_far_point.otf   "H" walks its outline 40 ems from the origin;
#   tiny_cff_cid.otf         tiny_cff.otf made CID-keyed: glyphs named by CID, one font
#                            DICT in an FDArray holding the Private DICT and its local
#                            subroutine, chosen by a format 3 FDSelect.
# Made once with Debian's python3-fonttools:  /usr/bin/python3 make_tiny_cff.py .
import sys
from fontTools.fontBuilder import FontBuilder
from fontTools.misc.psCharStrings import T2CharString
from fontTools.pens.t2CharStringPen import T2CharStringPen

def box(x0, y0, x1, y1, width):
    pen = T2CharStringPen(width, None)
    pen.moveTo((x0, y0)); pen.lineTo((x1, y0)); pen.lineTo((x1, y1)); pen.lineTo((x0, y1)); pen.closePath()
    return pen.getCharString()

def triangle(width):
    pen = T2CharStringPen(width, None)
    pen.moveTo((50, 0)); pen.lineTo((550, 0)); pen.qCurveTo((500, 400), (300, 700)); pen.closePath()
    return pen.getCharString()

names = [".notdef", "space", "A", "H", "a", "g", "one", "hiragana_a", "kanji_sou"]
cmap = {code: "one" for code in range(0x21, 0x7F)}
cmap.update({0x20: "space", 0x41: "A", 0x48: "H", 0x61: "a", 0x67: "g", 0x31: "one", 0x3042: "hiragana_a", 0x88C5: "kanji_sou"})
# H: its stems from a global subroutine (bias 107: index 0 is -107), its bar from a local one.
plain_h = [600, 50, 0, "rmoveto", -107, "callgsubr", 300, 0, "rmoveto", -107, "callgsubr",
           -300, 300, "rmoveto", -107, "callsubr", "endchar"]

def build(path, h_program, global_subrs=None, bounds=True):
    charstrings = {
        ".notdef": box(50, 0, 450, 700, 500),
        "space": T2CharString(program=[250, "endchar"]),
        "A": triangle(600),
        # H: its stems from a global subroutine (bias 107: index 0 is -107), its bar from a local one.
        "H": T2CharString(program=h_program),
        "a": box(60, 0, 460, 500, 520),
        "g": box(60, -200, 460, 500, 520),
        "one": box(200, 0, 300, 700, 500),
        "hiragana_a": triangle(1000),
        "kanji_sou": box(50, -100, 950, 850, 1000),
    }
    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap(cmap)
    fb.setupCFF("TinyCFF-Regular", {"FullName": "Tiny CFF"}, charstrings, {})
    cff = fb.font["CFF "].cff
    top = cff.topDictIndex[0]
    from fontTools.cffLib import GlobalSubrsIndex, SubrsIndex
    stem = T2CharString(program=[100, 0, "rlineto", 0, 700, "rlineto", -100, 0, "rlineto", "return"])
    bar = T2CharString(program=[300, 0, "rlineto", 0, 100, "rlineto", -300, 0, "rlineto", "return"])
    for subr in global_subrs or [stem]:
        cff.GlobalSubrs.append(subr)
    top.Private.Subrs = SubrsIndex()
    top.Private.Subrs.append(bar)
    for name in names:
        cs = top.CharStrings[name]
        cs.private = top.Private
        cs.globalSubrs = cff.GlobalSubrs
    fb.setupHorizontalMetrics({n: (charstrings[n].program[0] if isinstance(charstrings[n].program[0], int) else 500, 0) for n in names})
    fb.setupHorizontalHeader(ascent=850, descent=-200)
    fb.setupNameTable({"familyName": "Tiny CFF", "styleName": "Regular", "fullName": "Tiny CFF"})
    fb.setupOS2(sTypoAscender=850, sTypoDescender=-200, usWinAscent=850, usWinDescent=200)
    fb.setupPost()
    # Working out the bounds would run the charstrings: not for the endless one.
    fb.font.recalcBBoxes = bounds
    fb.save(path)

folder = sys.argv[1]
build(folder + "/tiny_cff.otf", plain_h)
# Subroutine i calls subroutine i+1 (index i+1 is i+1-107) 200 times; the last one draws a line.
deep = [T2CharString(program=[i + 1 - 107, "callgsubr"] * 200 + ["return"]) for i in range(8)]
deep.append(T2CharString(program=[1, 0, "rlineto", "return"]))
build(folder + "/tiny_cff_deep_subrs.otf", [600, 50, 0, "rmoveto", -107, "callgsubr", "endchar"], deep, bounds=False)
build(folder + "/tiny_cff_far_point.otf", [600, 50, 0, "rmoveto"] + [1000, 0, "rlineto"] * 40 + ["endchar"], bounds=False)

# The CID-keyed copy: rename the glyphs by CID, move the Private DICT into an FDArray.
from fontTools.ttLib import TTFont
from fontTools.cffLib import FDArrayIndex, FontDict, FDSelect
font = TTFont(folder + "/tiny_cff.otf")
order = font.getGlyphOrder()
top = font["CFF "].cff.topDictIndex[0]
charstrings = top.CharStrings
for name in order:
    charstrings[name].decompile()
cids = [".notdef"] + ["cid%05d" % i for i in range(1, len(order))]
font.setGlyphOrder(cids)
top.charset = cids
charstrings.charStrings = {cid: charstrings.charStrings[name] for name, cid in zip(order, cids)}
top.ROS = ("Adobe", "Identity", 0)
top.CIDCount = len(order)
fd = FontDict()
fd.Private = top.Private
fd.FontMatrix = [0.001, 0, 0, 0.001, 0, 0]
fonts = FDArrayIndex()
fonts.append(fd)
top.FDArray = fonts
select = FDSelect()
select.format = 3
select.gidArray = [0] * len(order)
top.FDSelect = select
del top.rawDict["Private"]
del top.Private
charstrings.fdArray = fonts
charstrings.fdSelect = select
font["post"].formatType = 3.0
font.save(folder + "/tiny_cff_cid.otf")
