"""Ondra: audio effects for Python on a native float32 DSP core."""

from _ondra_core import process_pipeline

from ondra._native import Stream

__all__ = ["Stream", "process_pipeline"]
