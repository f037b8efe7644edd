#!/usr/bin/env python3
"""scripts/check-links over the built static libraries: the library passes, and the same
library with one object of core/ that calls into the lifecycle fails naming both folders and
the symbol. A host that only reads the settings links no screen and no lifecycle object, no UI,
MQTT or location object of the platform, and needs none of their libraries at run time.

    links_check.py LIBTESSARYN.A LIBTESSARYN_PLATFORM.A CXX SETTINGS_ONLY_HOST.MAP SETTINGS_ONLY_HOST
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check-links")
LIBRARY, PLATFORM, CXX, HOST_MAP, HOST = sys.argv[1:6] if len(sys.argv) >= 6 else (None,) * 5
MEMBER = re.compile(r"^(\S*libtessaryn\.a)\((unity_([a-z0-9_]+?)_\d+_cxx\.cxx\.o)\)")
# The platform's batches: unity_platform_<subfolder>_<n>, or unity_platform_<n> for the files
# directly in platform/ (tessaryn/CMakeLists.txt).
PLATFORM_MEMBER = re.compile(r"^(\S*libtessaryn_platform\.a)\(([^)]+\.o)\)")
PLATFORM_PIECE = re.compile(r"^unity_platform_(?:([a-z0-9]+)_)?\d+_cxx\.cxx\.o$")
# The platform's pieces a settings-only host has no use for, and the libraries they alone need.
# (The store it does use: the settings hub reads the case's and the host device's rows.)
UNUSED_PIECES = {"ui", "mqtt", "location"}
UNUSED_LIBRARIES = re.compile(r"libmosquitto|libgps|libGeographic", re.IGNORECASE)

# Declared as the lifecycle declares it, and called from an object that counts as core/.
UPWARD_CALL = """
namespace tessaryn {
class TessarynManager {
 public:
  static TessarynManager& shared();
};
}  // namespace tessaryn
void plantedInCore() { tessaryn::TessarynManager::shared(); }
"""


def run(*paths):
    done = subprocess.run([sys.executable, SCRIPT, "--root", ROOT, *paths],
                          capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


class Links(unittest.TestCase):
    def test_the_library_passes_and_a_planted_upward_call_fails_it(self):
        code, output = run(LIBRARY, f"platform={PLATFORM}")
        self.assertEqual(code, 0, output)

        with tempfile.TemporaryDirectory() as folder:
            planted = os.path.join(folder, "unity_core_9_cxx.cxx.o")
            subprocess.run([CXX, "-c", "-x", "c++", "-", "-o", planted], input=UPWARD_CALL,
                           text=True, check=True)
            code, output = run(LIBRARY, f"platform={PLATFORM}", planted)
        self.assertEqual(code, 1, output)
        self.assertIn("core/ calls lifecycle/: lifecycle/ comes later in the Layers table", output)
        self.assertIn("tessaryn::TessarynManager::shared() (from unity_core_9_cxx.cxx.o)", output)

    def test_an_object_of_no_folder_is_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            stray = os.path.join(folder, "unity_3_cxx.cxx.o")
            subprocess.run([CXX, "-c", "-x", "c++", "-", "-o", stray], input="int stray;\n",
                           text=True, check=True)
            code, output = run(LIBRARY, f"platform={PLATFORM}", stray)
        self.assertEqual(code, 1, output)
        self.assertIn("cannot tell the folder of unity_3_cxx.cxx.o", output)

    def test_a_host_that_reads_only_the_settings_links_no_screen_or_lifecycle(self):
        with open(HOST_MAP, encoding="utf-8", errors="replace") as lines:
            pulled = {match.group(2): match.group(3) for match in map(MEMBER.match, lines) if match}
        listed = subprocess.run(["ar", "t", LIBRARY], capture_output=True, text=True, check=True)
        members = [name for name in listed.stdout.split() if name.endswith(".o")]
        folders = sorted(set(pulled.values()))
        print(f"settings-only host: {len(pulled)} of {len(members)} members of libtessaryn.a "
              f"({', '.join(folders)})")
        self.assertTrue(pulled, "the link map names no member of libtessaryn.a")
        self.assertFalse({"screens", "lifecycle"} & set(folders), sorted(pulled))

    def test_a_host_that_reads_only_the_settings_pulls_the_platform_piece_by_piece(self):
        with open(HOST_MAP, encoding="utf-8", errors="replace") as lines:
            members_pulled = {match.group(2) for match in map(PLATFORM_MEMBER.match, lines) if match}
        # A batch of a subfolder is that piece; the other members (the batches of the files
        # directly in platform/, the resources) are the platform's base.
        pulled = {}
        for member in members_pulled:
            piece = PLATFORM_PIECE.match(member)
            pulled[member] = piece.group(1) if piece and piece.group(1) else "platform"
        listed = subprocess.run(["ar", "t", PLATFORM], capture_output=True, text=True, check=True)
        members = [name for name in listed.stdout.split() if name.endswith(".o")]
        pieces = sorted(set(pulled.values()))
        needed = subprocess.run(["readelf", "-d", HOST], capture_output=True, text=True,
                                check=True).stdout
        libraries = re.findall(r"\(NEEDED\).*\[(.+?)\]", needed)
        print(f"settings-only host: {len(pulled)} of {len(members)} members of "
              f"libtessaryn_platform.a ({', '.join(pieces)}); needs {', '.join(libraries)}")
        self.assertTrue(pulled, "the link map names no member of libtessaryn_platform.a")
        self.assertFalse(UNUSED_PIECES & set(pieces), sorted(pulled))
        self.assertFalse([name for name in libraries if UNUSED_LIBRARIES.search(name)], libraries)


if __name__ == "__main__":
    if LIBRARY is None:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1])
