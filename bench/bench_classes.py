"""Connection classes for the benchmarks.

They are defined in this file, so that inspect.getfile finds their source.
FILE_OF maps each class to that same path; its bound __getitem__ is a
built-in callable that stands in for getfile where the benchmark measures the
module's own work rather than inspect's.
"""

CLASSES = [type("Conn%d" % i, (), {"__module__": __name__}) for i in range(100)]

FILE_OF = dict.fromkeys(CLASSES, __file__)
