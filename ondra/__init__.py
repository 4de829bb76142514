"""Ondra: audio effects for Python on a native float32 DSP core."""

from _ondra_core import process_pipeline

from ondra._native import Stream
from ondra.batch import process_files

__all__ = ["Stream", "process_files", "process_pipeline"]
