"""Lists the end-to-end test methods of the given test files for CTest.

Reads each file without running it: every method whose name starts with
"test_" in a class derived from unittest.TestCase becomes one line,
"<file stem> <class> <method>". A class that sets up one shell for all its
methods (setUpClass) becomes a single line "<file stem> <class> *" instead,
so that its methods run in one process and share that shell, as the class
means them to, rather than each starting a shell of its own. Exits non-zero, naming the file, when a file
cannot be parsed, so that a broken test file fails the configure step instead
of silently losing its tests.
"""
import ast
import os
import sys


def is_test_case(node):
    for base in node.bases:
        name = base.attr if isinstance(base, ast.Attribute) else getattr(base, "id", "")
        if name == "TestCase":
            return True
    return False


def main(paths):
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                tree = ast.parse(f.read(), filename=path)
        except (OSError, SyntaxError) as error:
            print(f"Failed to read the end-to-end tests of {path}: {error}", file=sys.stderr)
            return 1
        stem = os.path.splitext(os.path.basename(path))[0]
        for node in tree.body:
            if isinstance(node, ast.ClassDef) and is_test_case(node):
                if any(isinstance(item, ast.FunctionDef) and item.name == "setUpClass" for item in node.body):
                    print(stem, node.name, "*")
                    continue
                for item in node.body:
                    if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and item.name.startswith("test_"):
                        print(stem, node.name, item.name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
