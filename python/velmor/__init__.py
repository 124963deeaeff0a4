"""Velmor: durable workflows for Python, with a C++ core."""

from velmor import _velmor

__all__ = ["_velmor"]
