"""The main job: builds what the system can build so far and prints it."""

import zorvane as zv

print(f"zorvane {zv.__version__}")
print("module attributes:", ", ".join(n for n in dir(zv._core) if not n.startswith("__") or n == "__version__"))
