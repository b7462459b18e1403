"""Opens files written by the front end's export writers with real readers:
python-docx for Word, openpyxl for Excel, csv for CSV, zipfile (CRCs
included), Info-ZIP's unzip, 7-Zip and bsdtar for the archives and ffmpeg for
subtitles, and compares what they read with what was meant.

    office_readers.py <node> <folder for the files>
"""
import csv
import io
import json
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unicodedata
import unittest
import zipfile

import docx
import openpyxl

NODE = sys.argv[1] if len(sys.argv) > 1 else "node"
HERE = os.path.dirname(os.path.abspath(__file__))
WORK = tempfile.mkdtemp(prefix="vantrel-office-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)
subprocess.run([NODE, os.path.join(HERE, "write_office_samples.mjs"), WORK], check=True)
with open(os.path.join(WORK, "expected.json"), encoding="utf-8") as f:
    EXPECTED = json.load(f)


def path(name):
    return os.path.join(WORK, name)


def cells(sheet):
    # An empty inline string reads back as None.
    return [["" if v is None else v for v in row] for row in sheet.iter_rows(values_only=True)]


class ArchiveTest(unittest.TestCase):
    def test_every_archive_passes_the_crc_check(self):
        for name in sorted(os.listdir(WORK)):
            if name.endswith((".zip", ".docx", ".xlsx")):
                with zipfile.ZipFile(path(name)) as z:
                    self.assertIsNone(z.testzip(), name)
                    for info in z.infolist():
                        self.assertEqual(info.compress_type, zipfile.ZIP_STORED)
                        self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
                        self.assertTrue(info.flag_bits & 0x800)

    def test_plain_archive_lists_its_entries(self):
        e = EXPECTED["plain"]
        with zipfile.ZipFile(path(e["file"])) as z:
            self.assertEqual(z.namelist(), e["names"])
            self.assertEqual([i.file_size for i in z.infolist()], e["sizes"])
            self.assertEqual(z.read(e["names"][0]).decode("utf-8"), e["first"])
            data = z.read("数据/binary.bin")
            self.assertEqual(list(data[:4]), [7, 138, 13, 144])


def run(*command):
    # The archive tools print names in the locale's encoding: UTF-8 here.
    env = dict(os.environ, LC_ALL="C.UTF-8")
    return subprocess.run(command, check=True, capture_output=True, env=env).stdout


class ArchiveReadersTest(unittest.TestCase):
    """Every archive a user may open by hand lists and extracts its names as
    written, in each of the common readers."""

    ARCHIVES = ("bundle", "batch", "diagnostics", "plain")

    def cases(self):
        for key in self.ARCHIVES:
            e = EXPECTED[key]
            yield key, path(e["file"]), e["names"]

    def test_unzip_lists_the_names(self):
        for key, archive, names in self.cases():
            listed = run("unzip", "-Z1", archive).decode("utf-8").splitlines()
            self.assertEqual(listed, names, key)
            # The plain listing a user reads shows the same names.
            table = run("unzip", "-l", archive).decode("utf-8")
            for name in names:
                self.assertIn("   " + name + "\n", table, key)

    def test_unzip_extracts_the_names_with_their_content(self):
        for key, archive, names in self.cases():
            target = tempfile.mkdtemp(dir=WORK)
            run("unzip", "-q", archive, "-d", target)
            found = sorted(os.path.relpath(os.path.join(d, f), target) for d, _, files in os.walk(target) for f in files)
            self.assertEqual(found, sorted(names), key)
            with zipfile.ZipFile(archive) as z:
                for name in names:
                    with open(os.path.join(target, name), "rb") as f:
                        self.assertEqual(f.read(), z.read(name), name)
                    # Regular files that the owner can write and everyone read.
                    self.assertEqual(os.stat(os.path.join(target, name)).st_mode & 0o777, 0o644, name)
                    self.assertEqual(run("unzip", "-p", archive, name), z.read(name), name)
        e = EXPECTED["bundle"]
        self.assertEqual(run("unzip", "-p", path(e["file"]), e["names"][0]).decode("utf-8"), e["txt"])

    def test_7z_and_bsdtar_list_the_names(self):
        for key, archive, names in self.cases():
            listing = run("7z", "l", "-slt", "-ba", archive).decode("utf-8")
            self.assertEqual(re.findall(r"^Path = (.*)$", listing, re.M), names, key)
            # libarchive hands names on in normalisation form C.
            nfc = [unicodedata.normalize("NFC", name) for name in names]
            self.assertEqual(run("bsdtar", "-tf", archive).decode("utf-8").splitlines(), nfc, key)
            with zipfile.ZipFile(archive) as z:
                self.assertEqual(z.namelist(), names, key)

    def test_archives_are_byte_stable(self):
        again = tempfile.mkdtemp(dir=WORK)
        subprocess.run([NODE, os.path.join(HERE, "write_office_samples.mjs"), again], check=True)
        for key, archive, _ in self.cases():
            with open(archive, "rb") as a, open(os.path.join(again, os.path.basename(archive)), "rb") as b:
                self.assertEqual(a.read(), b.read(), key)


class SubtitlesTest(unittest.TestCase):
    def test_ffmpeg_reads_every_line_of_every_cue(self):
        e = EXPECTED["srt"]
        out = run("ffmpeg", "-v", "error", "-i", path(e["file"]), "-f", "srt", "-").decode("utf-8")
        blocks = [b.split("\n") for b in out.replace("\r\n", "\n").strip().split("\n\n")]
        cues = [[*times.split(" --> "), "\n".join(text)] for _, times, *text in blocks]
        self.assertEqual(cues, e["cues"])


class WordTest(unittest.TestCase):
    def test_paragraphs_and_title_format(self):
        e = EXPECTED["docx"]
        document = docx.Document(path(e["file"]))
        self.assertEqual([p.text for p in document.paragraphs], e["paragraphs"])
        title = document.paragraphs[0].runs[0]
        self.assertTrue(title.bold)
        self.assertEqual(title.font.size.pt, 16)

    def test_docx_inside_the_bundle_opens(self):
        with zipfile.ZipFile(path(EXPECTED["zip"]["file"])) as z:
            inner = docx.Document(io.BytesIO(z.read("咖啡_ 教程_.docx")))
        self.assertEqual(inner.paragraphs[0].text, "咖啡: 教程?")
        self.assertEqual([p.text for p in inner.paragraphs[1:]], ["大家好", "=1+1 不是公式"])


class ExcelTest(unittest.TestCase):
    def test_version_sheet_cells(self):
        e = EXPECTED["xlsx"]
        book = openpyxl.load_workbook(path(e["file"]))
        self.assertEqual(book.sheetnames, [e["sheet"]])
        self.assertEqual(cells(book[e["sheet"]]), e["rows"])

    def test_summary_of_many_sources(self):
        e = EXPECTED["summary"]
        sheet = openpyxl.load_workbook(path(e["file"]), read_only=True)["文稿"]
        rows = cells(sheet)
        self.assertEqual(len(rows), e["count"] + 1)
        self.assertEqual(rows[-1], e["last"])


class TextFormatsTest(unittest.TestCase):
    def test_csv_rows_with_byte_order_mark(self):
        e = EXPECTED["csv"]
        with open(path(e["file"]), "rb") as f:
            raw = f.read()
        self.assertTrue(raw.startswith(b"\xef\xbb\xbf"))
        rows = list(csv.reader(io.StringIO(raw.decode("utf-8-sig"), newline="")))
        self.assertEqual(rows, e["rows"])

    def test_workbook_and_csv_hold_the_same_cell_text(self):
        e = EXPECTED["awkward"]
        sheet = openpyxl.load_workbook(path(e["xlsx"]))["文稿"]
        self.assertEqual(sheet["F2"].value, e["text"])
        with open(path(e["csv"]), encoding="utf-8-sig", newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[1][5], e["text"])

    def test_bundle_holds_every_format_with_subtitles(self):
        e = EXPECTED["zip"]
        with zipfile.ZipFile(path(e["file"])) as z:
            self.assertEqual(z.namelist(), e["names"])
            self.assertEqual(z.read(e["names"][4]).decode("utf-8"), e["srt"])
            book = openpyxl.load_workbook(io.BytesIO(z.read(e["names"][2])))
            self.assertEqual(cells(book["文稿"]), EXPECTED["xlsx"]["rows"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
