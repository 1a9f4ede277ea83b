"""The module as users import it."""

import importlib
import sys
import threading

import zorvane
import zorvane._core as core


def test_version_is_three_numbers():
    parts = core.__version__.split(".")
    assert len(parts) == 3 and all(p.isdigit() for p in parts)
    assert zorvane.__version__ == core.__version__


def test_second_import_returns_same_module_and_starts_no_thread():
    before = threading.active_count()
    again = importlib.import_module("zorvane._core")
    assert again is sys.modules["zorvane._core"] is core
    assert threading.active_count() == before
