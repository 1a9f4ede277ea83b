"""The model catalog's side of the package: who a locally built package is
(its id, model files and content revision), a local kit's revision, and the
files a mesh reference needs when a project bundle is saved."""

from __future__ import annotations

import hashlib
import os
import pathlib
import stat

# MTL statements whose last word names a texture map.
_MAPS = ("map_ka", "map_kd", "map_ks", "map_ke", "map_ns", "map_d", "map_bump", "bump", "disp", "decal",
         "refl", "norm", "map_pr", "map_pm", "map_ps")


def _statements(path: pathlib.Path, keywords: tuple[str, ...]):
    """The words after each statement of a text file that starts with one
    of `keywords` (case-insensitive), line by line."""
    text = path.read_text(encoding="utf-8", errors="surrogateescape")
    for line in text.splitlines():
        words = line.split()
        if len(words) > 1 and words[0].lower() in keywords:
            yield words[1:]


def _below(root: pathlib.Path, base: pathlib.Path, name: str) -> pathlib.Path | None:
    """The file `name` names relative to `base`, when it is one and lies
    under `root` (a name that climbs out is not carried)."""
    candidate = pathlib.Path(os.path.normpath(base / name))
    if candidate == root or root not in candidate.parents or not candidate.is_file():
        return None
    return candidate


def _mesh_package(path):
    """The files a project bundle carries for the mesh at `path`: its
    folder (the root the bundle's entries are relative to), the mesh file,
    and every file to copy. For an OBJ mesh those are its `mtllib`
    material files and their texture maps, as far as they lie under the
    mesh's folder; any other mesh is one file."""
    mesh = pathlib.Path(os.path.normpath(os.fspath(path)))
    if not mesh.is_file():
        raise FileNotFoundError(2, "No such file or directory", str(path))
    root = mesh.parent
    files = [mesh]
    if mesh.suffix.lower() == ".obj":
        for names in _statements(mesh, ("mtllib",)):
            for name in names:
                library = _below(root, root, name)
                if library is None or library in files:
                    continue
                files.append(library)
                for words in _statements(library, _MAPS):
                    # Maps are named relative to their material file.
                    texture = _below(root, library.parent, words[-1])
                    if texture is not None and texture not in files:
                        files.append(texture)
    return (root, mesh, files)


# Model files of a package, by kind, in the order they are preferred.
_MODEL_SUFFIXES = {"urdf": (".urdf",), "usd": (".usd", ".usda", ".usdc")}


def _inside(path: pathlib.Path, root: pathlib.Path) -> bool:
    return path == root or root in path.parents


def _package_files(package: pathlib.Path):
    """Every entry of the package directory as (relative posix path, the
    path), in byte order of the relative paths. Directory links are not
    entered."""
    entries = []
    for folder, dirs, files in os.walk(package, followlinks=False):
        here = pathlib.Path(folder)
        for name in dirs:
            if (here / name).is_symlink():
                entries.append(here / name)
        for name in files:
            entries.append(here / name)
    listed = [(p.relative_to(package).as_posix(), p) for p in entries]
    listed.sort(key=lambda item: item[0].encode("utf-8", "surrogateescape"))
    return listed


def _model_file(package: pathlib.Path, listed, kind: str) -> str | None:
    """The package's model file of that kind: the first by name at its top
    level, else the first anywhere below it."""
    found = [rel for rel, path in listed if path.suffix.lower() in _MODEL_SUFFIXES[kind]]
    top = [rel for rel in found if "/" not in rel]
    if top:
        return top[0]
    return found[0] if found else None


# The limits of the native readers: a manifest is text a person writes,
# and no file past the general limit is a file a package ships.
_MAX_MANIFEST_BYTES = 64 << 20
_MAX_FILE_BYTES = 1 << 30


def _open_regular(path: pathlib.Path, shown: pathlib.Path, limit: int):
    """The open file at `path` when it is a regular file of at most `limit`
    bytes. It is opened without blocking and without following a last
    link, then judged by what was opened (a FIFO or a device never is one),
    so nothing can stall or stream for ever; errors name `shown`."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0))
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise ValueError(f"{shown}: not a regular file")
        if info.st_size > limit:
            raise ValueError(f"{shown}: larger than {limit} bytes")
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _inside_target(entry: pathlib.Path, package: pathlib.Path) -> pathlib.Path | None:
    """The regular file inside the package that the link `entry` leads to,
    or None (a link leading out, one to something else, a broken link or a
    loop)."""
    try:
        target = entry.resolve(strict=True)
    except (OSError, RuntimeError):
        return None
    return target if _inside(target, package) and target.is_file() else None


def _manifest_text(package: pathlib.Path) -> str:
    manifest = package / "manifest.yaml"
    path = manifest
    if manifest.is_symlink():
        path = _inside_target(manifest, package)
        if path is None:
            raise ValueError(f"{manifest}: a link that leads outside the package or to no regular file")
    with _open_regular(path, manifest, _MAX_MANIFEST_BYTES) as f:
        data = f.read(_MAX_MANIFEST_BYTES + 1)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise ValueError(f"{manifest}: not UTF-8 text: {e}") from None


def _load_yaml(text: str, shown: pathlib.Path):
    """yaml.safe_load of a manifest. Malformed YAML, and nesting past the
    interpreter's recursion limit, are a ValueError naming the manifest
    (and, for YAML, the line and column of the fault, counted from 1), as
    the native reader words them."""
    import yaml

    try:
        return yaml.safe_load(text)
    except RecursionError:
        raise ValueError(f"{shown}: nested too deeply") from None
    except yaml.YAMLError as e:
        mark = getattr(e, "problem_mark", None)
        problem = getattr(e, "problem", None)
        if mark is not None and isinstance(problem, str):
            where = f"invalid YAML at line {mark.line + 1} column {mark.column + 1}: {problem}"
        else:
            where = "invalid YAML: " + " ".join(str(e).split("\n"))
        raise ValueError(f"{shown}: {where}") from None


def _package_info(path: pathlib.Path):
    """Who the locally built package at `path` (a canonical directory) is:
    (catalog id, URDF path, USD path, revision), the model paths relative to
    the package. The id is the manifest's (empty when it names none: the
    manifest reader then says so); the revision is "local-sha256:" and a
    digest of every file's relative path and content. Nothing outside the
    package is read: a link leading out counts by its text, and a manifest
    that is such a link is refused. Only regular files are read: a FIFO, a
    device or a socket in the package is refused, as is a file past the
    native readers' limits."""
    package = pathlib.Path(path)
    doc = _load_yaml(_manifest_text(package), package / "manifest.yaml")
    identity = doc.get("id") if isinstance(doc, dict) else None
    listed = _package_files(package)
    digest = hashlib.sha256()
    for rel, entry in listed:
        name = rel.encode("utf-8", "surrogateescape")
        digest.update(len(name).to_bytes(8, "little") + name)
        target = entry
        if entry.is_symlink():
            target = _inside_target(entry, package)
            if target is None:
                body = b"link:" + os.fsencode(os.readlink(entry))
                digest.update(len(body).to_bytes(8, "little") + body)
                continue
        with _open_regular(target, entry, _MAX_FILE_BYTES) as f:
            digest.update(os.fstat(f.fileno()).st_size.to_bytes(8, "little"))
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
    return (
        identity if isinstance(identity, str) else "",
        _model_file(package, listed, "urdf"),
        _model_file(package, listed, "usd"),
        "local-sha256:" + digest.hexdigest(),
    )


def _kit_revision(revision: str, components: list[str]) -> str:
    """A local kit's revision: its own files' digest and its components'
    revisions (base first, then the attachments) digested together, so a
    change to any component changes the kit's revision."""
    digest = hashlib.sha256()
    for part in [revision, *components]:
        data = part.encode("utf-8", "surrogateescape")
        digest.update(len(data).to_bytes(8, "little") + data)
    return "local-sha256:" + digest.hexdigest()
