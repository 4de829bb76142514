"""Ondra: audio effects for Python on a native float32 DSP core."""

from _ondra_core import process_pipeline

__all__ = ["process_pipeline"]
