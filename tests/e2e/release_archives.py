"""Makes the two release archives the self-update test installs and serves.

    release_archives.py <build folder> <source folder>

- The archive of the build under test, packed by CPack from that build.
- The archive of a second build of the same sources whose version setting is
  one minor version higher, built in <build>/e2e-next-version: only the
  targets the archive holds, in Release mode. The folder is configured once
  and reused, so a later run rebuilds only what changed.

Writes <build>/e2e-release/archives.json:
    {"current": {"version": V, "archive": PATH}, "next": {"version": W, "archive": PATH}}
Exits non-zero with the failing step's output when a step fails.
"""
import json
import os
import re
import shutil
import subprocess
import sys

ARCHIVE_TARGETS = ["marrowby-desktop", "marrowby-ctl", "marrowby-audio", "payload"]


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(rf"^{re.escape(name)}:[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                return m.group(1)
    return None


def next_minor(version):
    m = re.match(r"^(\d+)\.(\d+)\.(\d+)", version)
    if not m:
        raise SystemExit(f"Failed to read the version of the build: {version!r}")
    return f"{m.group(1)}.{int(m.group(2)) + 1}.0"


def run(args, **kwargs):
    print("+", " ".join(args), flush=True)
    subprocess.run(args, check=True, **kwargs)


def pack(build, version, out):
    """Runs CPack on `build` into `out` and answers the archive's path."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out])
    names = [n for n in os.listdir(out) if n.startswith(f"marrowby-desktop-{version}-") and n.endswith(".tar.gz")]
    if len(names) != 1:
        raise SystemExit(f"Failed to find the release archive of {version} in {out}: {os.listdir(out)}")
    return os.path.join(out, names[0])


def main(build, source):
    build = os.path.abspath(build)
    current = cache_value(build, "MARROWBY_VERSION")
    if not current:
        raise SystemExit(f"Failed to read MARROWBY_VERSION from {build}/CMakeCache.txt")
    newer = next_minor(current)

    next_build = os.path.join(build, "e2e-next-version")
    configured = os.path.exists(os.path.join(next_build, "CMakeCache.txt"))
    if not configured or cache_value(next_build, "MARROWBY_VERSION") != newer:
        run(["cmake", "-S", source, "-B", next_build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
             f"-DMARROWBY_VERSION={newer}"], stdout=subprocess.DEVNULL)
    # Half the machine: the other suites run beside this build.
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(max(2, (os.cpu_count() or 2) // 2))
    run(["cmake", "--build", next_build, "--parallel", jobs, "--target", *ARCHIVE_TARGETS])

    out = os.path.join(build, "e2e-release")
    archives = {
        "current": {"version": current, "archive": pack(build, current, os.path.join(out, "current"))},
        "next": {"version": newer, "archive": pack(next_build, newer, os.path.join(out, "next"))},
    }
    with open(os.path.join(out, "archives.json"), "w") as f:
        json.dump(archives, f, indent=2)
    print(json.dumps(archives, indent=2))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit("usage: release_archives.py <build folder> <source folder>")
    main(sys.argv[1], sys.argv[2])
