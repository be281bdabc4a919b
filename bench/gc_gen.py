# Python has one collector mode: the same program as gc_trees.
import runpy
runpy.run_path("gc_trees.py")
