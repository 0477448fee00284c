"""Runs one module of the end-to-end tests under Wine: run_tests.py test_wine_service
Exits with 77 (skipped) outside the Wine session of scripts/wine-session.sh."""

import sys
import unittest

import wine

problem = wine.session_problem()
if problem:
    print(f"skipped: {problem}")
    sys.exit(wine.SKIP_CODE)
program = unittest.main(module=sys.argv[1], argv=[sys.argv[0], "-v"], exit=False)
sys.exit(0 if program.result.wasSuccessful() else 1)
