"""The model catalog's side of the package. For now it holds what saving a
project bundle asks of it: the files a mesh reference needs."""

from __future__ import annotations

import os
import pathlib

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
