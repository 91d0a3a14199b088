"""Makes the two release archives the self-update test installs and serves.

    release_archives.py <build folder>

- The archive of the build under test, packed by CPack from that build.
- The archive of the next minor version: the same archive with the two
  programs and the audio module that the build links from the same objects
  with that version (the target e2e-next-version, <build>/e2e-next-version/),
  stripped as CPack strips them. The build stage of `make test` builds them; this script only
  packs, so that it never rebuilds a program that other tests are running,
  and refuses programs that are older than what they are linked from.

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
import tarfile

# What the next version's archive takes from <build>/e2e-next-version: the
# name there, and the path in the archive.
NEXT_FILES = {
    "marrowby-desktop": "bin/marrowby-desktop",
    "marrowby-ctl": "bin/marrowby-ctl",
    "marrowby-audio.so": "lib/marrowby-desktop/marrowby-audio.so",
}


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(rf"^{re.escape(name)}:[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                return m.group(1)
    return None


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


def older_inputs(build, target):
    """The inputs of `target` (a path in the build) from this build that are
    newer than it: what the build tool would link it anew from. Whether the
    programs it shares objects with were linked before or after it says
    nothing, so their times are not compared."""
    ninja = cache_value(build, "CMAKE_MAKE_PROGRAM") or "ninja"
    query = subprocess.run([ninja, "-C", build, "-t", "query", target], capture_output=True, text=True)
    if query.returncode != 0:
        raise SystemExit(f"Failed to read the inputs of {target}: {query.stdout}{query.stderr}")
    built = os.path.getmtime(os.path.join(build, target))
    newer = []
    section = None
    for line in query.stdout.splitlines():
        key = line.strip()
        if key.startswith("input:") or key == "outputs:":
            section = "input" if key.startswith("input:") else "outputs"
            continue
        if section != "input" or line.lstrip().startswith("||"):
            continue
        path = line.strip().lstrip("|").strip()
        if os.path.isabs(path):
            continue  # the system's libraries
        full = os.path.join(build, path)
        if os.path.exists(full) and os.path.getmtime(full) > built:
            newer.append(path)
    return newer


def repack_as_next(current_archive, build, version, out):
    """Writes the archive of `version`: `current_archive` with the next
    version's programs and audio module in place of its own. Answers the archive's path."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    programs = {}
    for name, path_in_archive in NEXT_FILES.items():
        built = os.path.join(build, "e2e-next-version", name)
        stale = older_inputs(build, os.path.join("e2e-next-version", name)) if os.path.isfile(built) else ["(missing)"]
        if stale:
            shown = ", ".join(stale[:4]) + (f" and {len(stale) - 4} more" if len(stale) > 4 else "")
            raise SystemExit(f"Failed to find {built} built from this build's objects (newer: {shown}): "
                             f"build the target e2e-next-version first (cmake --build {build} --target "
                             f"e2e-next-version)")
        stripped = os.path.join(out, name)
        shutil.copy2(built, stripped)
        run([cache_value(build, "CMAKE_STRIP") or "strip", stripped])
        programs[path_in_archive] = stripped

    current_name = os.path.basename(current_archive)
    m = re.match(r"^marrowby-desktop-.+?(-linux-[^-]+\.tar\.gz)$", current_name)
    if not m:
        raise SystemExit(f"Failed to read the platform from the archive name {current_name}")
    archive = os.path.join(out, f"marrowby-desktop-{version}{m.group(1)}")
    replaced = set()
    with tarfile.open(current_archive, "r:gz") as source, tarfile.open(archive, "w:gz") as target:
        for member in source:
            name = member.name[2:] if member.name.startswith("./") else member.name
            if name in programs:
                with open(programs[name], "rb") as f:
                    member.size = os.path.getsize(programs[name])
                    target.addfile(member, f)
                replaced.add(name)
            elif member.isfile():
                target.addfile(member, source.extractfile(member))
            else:
                target.addfile(member)
    missing = set(programs) - replaced
    if missing:
        raise SystemExit(f"Failed to find {sorted(missing)} in {current_archive}")
    return archive


def main(build):
    build = os.path.abspath(build)
    current = cache_value(build, "MARROWBY_VERSION")
    newer = cache_value(build, "MARROWBY_E2E_NEXT_VERSION")
    if not current or not newer:
        raise SystemExit(f"Failed to read MARROWBY_VERSION and MARROWBY_E2E_NEXT_VERSION from {build}/CMakeCache.txt")

    out = os.path.join(build, "e2e-release")
    current_archive = pack(build, current, os.path.join(out, "current"))
    archives = {
        "current": {"version": current, "archive": current_archive},
        "next": {"version": newer, "archive": repack_as_next(current_archive, build, newer, os.path.join(out, "next"))},
    }
    with open(os.path.join(out, "archives.json"), "w") as f:
        json.dump(archives, f, indent=2)
    print(json.dumps(archives, indent=2))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit("usage: release_archives.py <build folder>")
    main(sys.argv[1])
