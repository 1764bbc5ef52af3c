"""Functional test framework for quentad: standard library only."""
