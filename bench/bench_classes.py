"""Connection classes for the benchmarks (defined in a file, so getfile finds it)."""

CLASSES = [type("Conn%d" % i, (), {"__module__": __name__}) for i in range(100)]
