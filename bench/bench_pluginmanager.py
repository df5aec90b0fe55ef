"""Speed of the extension against the plain-Python reference model.

Both run in this one process on the same workload; each figure is the best
of several repeats, and the ratio (model time / extension time) is what to
compare between machines.

    .venv/bin/python bench/bench_pluginmanager.py
"""
import os
import sys
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import zelmic.core.pluginmanager as ext  # noqa: E402
from model import pluginmanager_model as model  # noqa: E402

from bench_classes import CLASSES  # noqa: E402  (classes defined in a file, for getfile)


class QuietLog:
    def debug(self, message):
        pass


def configure(module):
    module.log = QuietLog()
    module.supported_os = ["alphaos", "betaos", "linux"]
    module.supported_chassis = ["single_rp", "dual_rp", "stack"]
    module.ConnectionInfraError = ext.ConnectionInfraError


def populated(module):
    """A manager with a few hundred registrations at every depth."""
    manager = module.PluginManager()
    for i, cls in enumerate(CLASSES):
        platform = "p%d" % (i % 10)
        model_name = "m%d" % (i % 7)
        manager.register_plugin(cls, os="alphaos")
        manager.register_plugin(cls, os="alphaos", platform=platform, chassis_type="dual_rp")
        manager.register_plugin(cls, os="alphaos", platform=platform, model=model_name)
        manager.register_plugin(cls, os="alphaos", platform=platform, model=model_name,
                                submodel="s%d" % i)
    return manager


def cases(module):
    manager = populated(module)
    cls = CLASSES[0]
    error = ext.ConnectionInfraError

    def lookup_deep():
        manager.get_plugin(os="alphaos", platform="p3", model="m3", submodel="s3")

    def lookup_fall_through():
        manager.get_plugin("alphaos", "p99", "m99")

    def lookup_miss():
        try:
            manager.get_plugin(os="alphaos", platform="p1", chassis_type="stack")
        except error:
            pass

    def validate():
        manager.validate_arguments("alphaos", "p1", "m1", "single_rp", "s1")

    def register_unregister():
        manager.register_plugin(cls, "alphaos", "p1", "m1", chassis_type="stack")
        manager.unregister_plugin("alphaos", "p1", "m1", chassis_type="stack")

    def construct():
        module.PluginManager()

    def render():
        repr(manager)

    return [
        ("get_plugin, 4 levels deep", lookup_deep, 20000),
        ("get_plugin, fall-through", lookup_fall_through, 20000),
        ("get_plugin, miss (raises)", lookup_miss, 20000),
        ("validate_arguments", validate, 20000),
        ("register + unregister", register_unregister, 10000),
        ("PluginManager()", construct, 50000),
        ("repr of %d registrations" % (4 * len(CLASSES)), render, 20),
    ]


def best(fn, number, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    configure(ext)
    configure(model)
    print("%-34s %12s %12s %8s" % ("operation", "model (us)", "ext (us)", "ratio"))
    for (name, model_fn, number), (_, ext_fn, _) in zip(cases(model), cases(ext)):
        t_model = best(model_fn, number)
        t_ext = best(ext_fn, number)
        print("%-34s %12.3f %12.3f %7.1fx" % (name, t_model * 1e6, t_ext * 1e6, t_model / t_ext))


if __name__ == "__main__":
    main()
