"""Ardentree: gradient-boosted trees with oblique (hyperplane) splits."""

from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore

__all__ = ["ArdentreeClassifierCore", "ArdentreeRegressorCore"]
__version__ = "0.1.0"
