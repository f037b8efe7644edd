#!/usr/bin/env python3
"""scripts/check-docs on the README's contributor loop, against a small configured project: a
loop that runs the integration tests after building only one test program fails naming each
program they start, as the README's loop once did; one that builds what they run passes; a
label that selects nothing, a program run before it is built and a target that does not exist
fail too. scripts/test runs the check on the README and the CI build."""
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
loader = importlib.machinery.SourceFileLoader("check_docs", os.path.join(ROOT, "scripts", "check-docs"))
check_docs = importlib.util.module_from_spec(importlib.util.spec_from_loader("check_docs", loader))
loader.exec_module(check_docs)

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(Loop CXX)
enable_testing()
file(WRITE ${CMAKE_BINARY_DIR}/main.cpp "int main() {}\n")
add_executable(unit_tests ${CMAKE_BINARY_DIR}/main.cpp)
add_executable(case-sim ${CMAKE_BINARY_DIR}/main.cpp)
add_executable(flow_tests ${CMAKE_BINARY_DIR}/main.cpp)
# A test program that starts the simulator it depends on.
add_executable(sim_tests ${CMAKE_BINARY_DIR}/main.cpp)
add_dependencies(sim_tests case-sim)
add_test(NAME unit_tests COMMAND unit_tests)
add_test(NAME flow COMMAND flow_tests $<TARGET_FILE:case-sim>)
add_test(NAME sim_tests COMMAND sim_tests)
set_tests_properties(flow sim_tests PROPERTIES LABELS integration)
"""

START = """cmake -S . -B build/dev
cmake --build build/dev -j 4 --target unit_tests
ctest --test-dir build/dev -R '^unit_tests$' --output-on-failure
build/dev/unit_tests --gtest_filter='Some*'     # some of its tests
"""


def readme(loop):
    return "# Loop\n\n```sh\n" + loop + "```\n"


class ContributorLoop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        with open(os.path.join(cls.folder, "CMakeLists.txt"), "w") as out:
            out.write(PROJECT)
        cls.build = os.path.join(cls.folder, "build")
        # Built, as the folder the check reads in CI is: CTest names a program only once it is.
        subprocess.run(["cmake", "-S", cls.folder, "-B", cls.build], check=True, capture_output=True)
        subprocess.run(["cmake", "--build", cls.build, "-j", "2"], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def test_loops(self):
        cases = [
            ("the integration tests after one test program", START +
             "ctest --test-dir build/dev -L integration -j 4\n",
             ["README.md:8: the test flow runs case-sim, which the loop has not built by then",
              "README.md:8: the test flow runs flow_tests, which the loop has not built by then",
              "README.md:8: the test sim_tests runs sim_tests, which the loop has not built by then"]),
            ("everything built first", START + "cmake --build build/dev -j 4\n"
             "ctest --test-dir build/dev -L integration -j 4\n", []),
            ("what the label needs built, the simulator through its dependant",
             START + "cmake --build build/dev --target flow_tests sim_tests -j 2\n"
             "ctest --test-dir build/dev -L integration\n", []),
            ("a label that selects nothing", START + "cmake --build build/dev\n"
             "ctest --test-dir build/dev -L integraton\n",
             ["README.md:9: `ctest --test-dir build/dev -L integraton` selects no test"]),
            ("a program run before it is built", "cmake -S . -B build/dev\n"
             "build/dev/unit_tests\n",
             ["README.md:5: runs build/dev/unit_tests, which the loop has not built by then"]),
            ("a target that does not exist", START.replace("--target unit_tests", "--target unit"),
             ["README.md:5: builds unit, which is no target",
              "README.md:6: the test unit_tests runs unit_tests, which the loop has not built by then",
              "README.md:7: runs build/dev/unit_tests, which the loop has not built by then"]),
        ]
        for what, loop, wanted in cases:
            with self.subTest(what):
                problems = check_docs.loop_problems(readme(loop), self.build)
                self.assertEqual(problems, wanted)


if __name__ == "__main__":
    unittest.main()
