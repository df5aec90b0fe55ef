"""Field validators and the combined argument check of PluginManager."""
import sys

import pytest

from support import CHASSIS_MSG, OS_MSG, Boom, FormatStr, ShowsFormatStr, assert_infra

from zelmic.core.pluginmanager import PluginManager

class RmodStr(str):
    """A str that takes part in `format % value`."""

    def __rmod__(self, template):
        return "rmod<" + template + ">"


class NeverLower(str):
    def islower(self):
        return False

    def isdigit(self):
        return True


class RaisingLower(str):
    def islower(self):
        raise Boom("islower")


class BadBool:
    def __bool__(self):
        raise Boom("bool")


class BadStr:
    """Falsy, and str() of it fails."""

    def __bool__(self):
        return False

    def __str__(self):
        raise Boom("str")


class TruthyBadStr(BadStr):
    def __bool__(self):
        return True


class BadContains:
    def __contains__(self, item):
        raise Boom("contains")

    def __str__(self):
        return "<bad contains>"


class BadStrContainer(list):
    def __str__(self):
        raise Boom("str of container")


class Truth:
    """An operand whose truth value is recorded in a shared list."""

    def __init__(self, name, value, seen):
        self.name = name
        self.value = value
        self.seen = seen

    def __bool__(self):
        self.seen.append(self.name)
        return self.value


FIELD_PARAMETERS = {
    "platform": ("os", "platform"),
    "model": ("os", "platform", "model"),
    "submodel": ("os", "platform", "model", "submodel"),
}


def call_field_validator(manager, field, value):
    """Calls validate_<field> with `value` and valid companions."""
    details = {"os": "alphaos", "platform": "edge9", "model": "m1", "submodel": "s1"}
    details[field] = value
    method = getattr(manager, "validate_" + field)
    return method(**{name: details[name] for name in FIELD_PARAMETERS[field]})


# ---------------------------------------------------------------- validate_os


@pytest.mark.parametrize("os", ["alphaos", "linux"])
def test_validate_os_supported_is_silent(manager, debug_log, os):
    assert manager.validate_os(os) is None
    assert debug_log.messages == []


@pytest.mark.parametrize(
    "os, logged",
    [
        ("betaos", "betaos is not part of the built-in list of supported OSes."),
        ("Linux", "Linux is not part of the built-in list of supported OSes."),
        (5, "5 is not part of the built-in list of supported OSes."),
        # % takes a tuple operand as its argument tuple
        (("betaos",), "betaos is not part of the built-in list of supported OSes."),
        (RmodStr("betaos"), "rmod<%s is not part of the built-in list of supported OSes.>"),
    ],
)
def test_validate_os_unsupported_logs_and_passes(manager, debug_log, os, logged):
    assert manager.validate_os(os=os) is None
    assert debug_log.messages == [logged]


def test_validate_os_two_tuple_breaks_the_percent_format(manager, debug_log):
    with pytest.raises(TypeError):
        manager.validate_os(("betaos", "gammaos"))
    assert debug_log.messages == []


@pytest.mark.parametrize(
    "os, tail",
    [
        (None, "None"),
        ("", ""),
        (0, "0"),
        ([], "[]"),
        (ShowsFormatStr("dull", False), "formatted(dull,)"),
    ],
)
def test_validate_os_falsy_is_refused(manager, debug_log, pm, os, tail):
    assert_infra(pm, lambda: manager.validate_os(os), OS_MSG + tail)
    assert debug_log.messages == []


def test_validate_os_reads_the_instance_attribute(manager, debug_log, pm):
    manager.supported_os = "zetaos"
    assert manager.validate_os("alphaos") is None
    assert debug_log.messages == [
        "alphaos is not part of the built-in list of supported OSes."]
    debug_log.messages.clear()
    assert manager.validate_os("zeta") is None  # substring containment of a str
    assert debug_log.messages == []
    assert_infra(pm, lambda: manager.validate_os(None),
                 "OS should be one of these zetaos , but got None")


def test_validate_os_falsy_skips_the_containment_test(manager, pm):
    manager.supported_os = BadContains()
    assert_infra(pm, lambda: manager.validate_os(""),
                 "OS should be one of these <bad contains> , but got ")


# ------------------------------------------------------ validate_chassis_type


@pytest.mark.parametrize("chassis", ["single_rp", "dual_rp", "stack"])
def test_validate_chassis_type_accepts_listed(manager, chassis):
    assert manager.validate_chassis_type(chassis) is None


@pytest.mark.parametrize(
    "chassis, tail",
    [
        ("quad", "quad"),
        ("Stack", "Stack"),
        (None, "None"),
        ("", ""),
        (0, "0"),
        (ShowsFormatStr("odd", True), "formatted(odd,)"),
        (ShowsFormatStr("odd", False), "formatted(odd,)"),
    ],
)
def test_validate_chassis_type_refuses(manager, pm, chassis, tail):
    assert_infra(pm, lambda: manager.validate_chassis_type(chassis_type=chassis),
                 CHASSIS_MSG + tail)


def test_validate_chassis_type_reads_the_instance_attribute(manager, pm):
    manager.chassis_type_list = ("quad",)
    assert manager.validate_chassis_type("quad") is None
    assert_infra(pm, lambda: manager.validate_chassis_type("stack"),
                 "chassis Type should be one of these ('quad',), but got stack")


def test_validate_chassis_type_falsy_skips_the_containment_test(manager, pm):
    manager.chassis_type_list = BadContains()
    assert_infra(pm, lambda: manager.validate_chassis_type(None),
                 "chassis Type should be one of these <bad contains>, but got None")


# ---------------------------------------------------------- validate_platform


@pytest.mark.parametrize(
    "os, platform",
    [
        (None, None),
        (None, ""),
        (None, 0),
        (BadBool(), None),  # os is not examined for a falsy platform
        ("", "edge9"),  # identity test: an empty os is "provided"
        (0, "edge9"),
        (BadBool(), "edge9"),  # no truth test is made on os
        ("alphaos", "edge9"),
        ("alphaos", "9300"),
        ("alphaos", "edge-9"),
        ("alphaos", "x86_64"),
        ("alphaos", NeverLower("EDGE")),
        ("alphaos", FormatStr("edge9")),
    ],
)
def test_validate_platform_accepts(manager, os, platform):
    assert manager.validate_platform(os=os, platform=platform) is None


@pytest.mark.parametrize(
    "os, platform, message",
    [
        (None, "edge9", "OS information not provided for platform: edge9"),
        (None, 5, "OS information not provided for platform: 5"),
        (None, "Edge9", "OS information not provided for platform: Edge9"),
        (None, ShowsFormatStr("plat", True), "OS information not provided for platform: plat"),
        ("alphaos", 5, "platform should be of type str"),
        ("alphaos", ["edge9"], "platform should be of type str"),
        ("alphaos", "Edge9", "platform (Edge9) has to be in lowercase"),
        ("alphaos", "9300.1", "platform (9300.1) has to be in lowercase"),
        ("alphaos", "-", "platform (-) has to be in lowercase"),
        ("alphaos", "ABC", "platform (ABC) has to be in lowercase"),
        ("alphaos", RmodStr("Edge9"), "rmod<platform (%s) has to be in lowercase>"),
    ],
)
def test_validate_platform_refuses(manager, pm, os, platform, message):
    assert_infra(pm, lambda: manager.validate_platform(os, platform), message)


# ------------------------------------------------------------- validate_model


@pytest.mark.parametrize(
    "os, platform, model",
    [
        (None, None, None),
        (None, None, ""),
        (None, None, 0),
        ("alphaos", "edge9", "m1"),
        ("alphaos", "edge9", "9300"),
        ("alphaos", "edge9", NeverLower("M1")),
        ("alphaos", "edge9", FormatStr("m1")),
    ],
)
def test_validate_model_accepts(manager, os, platform, model):
    assert manager.validate_model(os=os, platform=platform, model=model) is None


@pytest.mark.parametrize(
    "os, platform, model, message",
    [
        ("alphaos", None, "m1", "OS and platform are required for Model: m1"),
        ("alphaos", "", "m1", "OS and platform are required for Model: m1"),
        ("alphaos", 0, "m1", "OS and platform are required for Model: m1"),
        ("", "edge9", "m1", "OS and platform are required for Model: m1"),
        (None, "edge9", "m1", "OS and platform are required for Model: m1"),
        # presence before type
        (None, "edge9", 5, "OS and platform are required for Model: 5"),
        ("alphaos", None, ShowsFormatStr("mod", True),
         "OS and platform are required for Model: mod"),
        ("alphaos", "edge9", 5, "Model should be of type str"),
        ("alphaos", "edge9", "M1", " Model (M1) has to be in lowecase"),
        ("alphaos", "edge9", "1.5", " Model (1.5) has to be in lowecase"),
        ("alphaos", "edge9", RmodStr("M1"), "rmod< Model (%s) has to be in lowecase>"),
    ],
)
def test_validate_model_refuses(manager, pm, os, platform, model, message):
    assert_infra(pm, lambda: manager.validate_model(os, platform, model), message)


# ---------------------------------------------------------- validate_submodel


@pytest.mark.parametrize(
    "os, platform, model, submodel",
    [
        (None, None, None, None),
        (None, None, None, ""),
        ("alphaos", "edge9", "m1", "s1"),
        ("alphaos", "edge9", "m1", "42"),
        ("alphaos", "edge9", "m1", NeverLower("S1")),
    ],
)
def test_validate_submodel_accepts(manager, os, platform, model, submodel):
    assert manager.validate_submodel(
        os=os, platform=platform, model=model, submodel=submodel) is None


@pytest.mark.parametrize(
    "os, platform, model, submodel, message",
    [
        ("alphaos", "edge9", None, "s1", "OS, platform and model are required for Submodel: s1"),
        ("alphaos", None, "m1", "s1", "OS, platform and model are required for Submodel: s1"),
        ("", "edge9", "m1", "s1", "OS, platform and model are required for Submodel: s1"),
        ("alphaos", "edge9", None, ["s1"],
         "OS, platform and model are required for Submodel: ['s1']"),
        ("alphaos", "edge9", "m1", ["s1"], "Submodel should be of type str"),
        ("alphaos", "edge9", "m1", "S1", " Submodel (S1) has to be in lowercase"),
        ("alphaos", "edge9", "m1", "-", " Submodel (-) has to be in lowercase"),
        ("alphaos", "edge9", "m1", RmodStr("S1"), "rmod< Submodel (%s) has to be in lowercase>"),
    ],
)
def test_validate_submodel_refuses(manager, pm, os, platform, model, submodel, message):
    assert_infra(pm, lambda: manager.validate_submodel(os, platform, model, submodel),
                 message)


@pytest.mark.parametrize("text, passes", [
    # str.islower / str.isdigit over the whole Unicode range, not just ASCII
    # titlecase letters are cased without being lower case, alone or after one that is
    ("\u00df", True), ("\u01c5", False), ("x\u01c5", False), ("\u01c8y", False),
    ("\u00b2", True), ("\u0663", True),
    ("\u2167", False), ("\u2177", True), ("\u00aa", True), ("\u00bd", False),
    ("\uff11\uff12", True), ("\u00c9", False), ("x\u00b2", True), ("\u00e99", True),
    ("a" * 300 + "B", False), ("7" * 300, True),
])
@pytest.mark.parametrize("field", ["platform", "model", "submodel"])
def test_lowercase_rule_on_non_ascii_text(manager, pm, field, text, passes):
    call = lambda: call_field_validator(manager, field, text)  # noqa: E731
    if passes:
        assert call() is None
    else:
        with pytest.raises(pm.ConnectionInfraError):
            call()


def test_lowercase_rule_on_every_code_point(manager, pm):
    """Each code point alone, after a lower-case letter and before one, goes
    through the rule as through str.islower() or str.isdigit(). The method
    is called from the class, a refusal is the only exception, and the
    texts refused are gathered in one loop."""
    check = PluginManager.validate_platform
    refusal = pm.ConnectionInfraError
    chars = [chr(code) for code in range(sys.maxunicode + 1)]
    texts = chars + ["a" + c for c in chars] + [c + "a" for c in chars]
    refused = []
    for text in texts:
        try:
            check(manager, "alphaos", text)
        except refusal:
            refused.append(text)
    assert refused == [text for text in texts if not (text.islower() or text.isdigit())]


# ------------------------------------------------ order of the presence tests


MODEL_MISSING = "OS and platform are required for Model: m1"
SUBMODEL_MISSING = "OS, platform and model are required for Submodel: s1"


@pytest.mark.parametrize(
    "method, others, values, seen, message",
    [
        ("validate_model", ("os", "platform"), {"platform": False}, ["platform"],
         MODEL_MISSING),
        ("validate_model", ("os", "platform"), {"os": False}, ["platform", "os"],
         MODEL_MISSING),
        ("validate_model", ("os", "platform"), {}, ["platform", "os"], None),
        ("validate_submodel", ("os", "platform", "model"), {"model": False}, ["model"],
         SUBMODEL_MISSING),
        ("validate_submodel", ("os", "platform", "model"), {"platform": False},
         ["model", "platform"], SUBMODEL_MISSING),
        ("validate_submodel", ("os", "platform", "model"), {"os": False},
         ["model", "platform", "os"], SUBMODEL_MISSING),
        ("validate_submodel", ("os", "platform", "model"), {},
         ["model", "platform", "os"], None),
    ],
)
def test_presence_order(manager, pm, method, others, values, seen, message):
    """The companions' truth values are taken in the stated order, up to the
    first falsy one."""
    order = []
    args = {name: Truth(name, values.get(name, True), order) for name in others}
    checked = {"validate_model": {"model": "m1"}, "validate_submodel": {"submodel": "s1"}}
    call = lambda: getattr(manager, method)(**checked[method], **args)  # noqa: E731
    if message is None:
        assert call() is None
    else:
        assert_infra(pm, call, message)
    assert order == seen


def test_falsy_value_is_the_only_truth_test(manager):
    order = []
    others = {name: Truth(name, True, order) for name in ("os", "platform", "model")}
    assert manager.validate_model(others["os"], others["platform"],
                                  Truth("value", False, order)) is None
    assert manager.validate_submodel(others["os"], others["platform"], others["model"],
                                     Truth("value", False, order)) is None
    assert order == ["value", "value"]


# ------------------------------------------------------------- lowercase rule


@pytest.mark.parametrize(
    "islower, isdigit, passes, calls",
    [
        (True, Boom, True, ["islower"]),  # isdigit not consulted
        ("yes", Boom, True, ["islower"]),
        ([], 1, True, ["islower", "isdigit"]),
        (0, "", False, ["islower", "isdigit"]),
        (Boom, True, Boom, ["islower"]),
        (False, Boom, Boom, ["islower", "isdigit"]),
    ],
)
@pytest.mark.parametrize("field", ["platform", "model", "submodel"])
def test_lowercase_rule_calls_methods_of_the_value(manager, pm, field, islower, isdigit,
                                                   passes, calls):
    seen = []

    def answer(name, result):
        seen.append(name)
        if result is Boom:
            raise Boom(name)
        return result

    class Cased(str):
        def islower(self):
            return answer("islower", islower)

        def isdigit(self):
            return answer("isdigit", isdigit)

    call = lambda: call_field_validator(manager, field, Cased("ABC"))  # noqa: E731
    if passes is True:
        assert call() is None
    elif passes is Boom:
        with pytest.raises(Boom):
            call()
    else:
        with pytest.raises(pm.ConnectionInfraError):
            call()
    assert seen == calls


def test_raising_islower_propagates(manager):
    with pytest.raises(Boom, match="islower"):
        manager.validate_platform("alphaos", RaisingLower("edge9"))


# ------------------------------------------------- foreign exceptions escape


@pytest.mark.parametrize(
    "method, args, setup",
    [
        ("validate_os", (BadBool(),), None),
        ("validate_os", ("alphaos",), ("supported_os", BadContains())),
        ("validate_os", (None,), ("supported_os", BadStrContainer())),
        ("validate_os", (BadStr(),), None),
        ("validate_chassis_type", (BadBool(),), None),
        ("validate_chassis_type", ("stack",), ("chassis_type_list", BadContains())),
        ("validate_chassis_type", (None,), ("chassis_type_list", BadStrContainer())),
        ("validate_chassis_type", (BadStr(),), None),
        ("validate_chassis_type", (TruthyBadStr(),), None),
        ("validate_platform", ("alphaos", BadBool()), None),
        ("validate_platform", (None, TruthyBadStr()), None),
        ("validate_model", ("alphaos", "edge9", BadBool()), None),
        ("validate_model", ("alphaos", BadBool(), "m1"), None),
        ("validate_model", (BadBool(), "edge9", "m1"), None),
        ("validate_model", (None, "edge9", TruthyBadStr()), None),
        ("validate_submodel", ("alphaos", "edge9", "m1", BadBool()), None),
        ("validate_submodel", ("alphaos", "edge9", BadBool(), "s1"), None),
        ("validate_submodel", (BadBool(), "edge9", "m1", "s1"), None),
        ("validate_submodel", ("alphaos", "edge9", None, TruthyBadStr()), None),
    ],
)
def test_foreign_exceptions_propagate(manager, method, args, setup):
    if setup is not None:
        setattr(manager, *setup)
    with pytest.raises(Boom):
        getattr(manager, method)(*args)


@pytest.mark.parametrize("attr, method, args", [
    ("supported_os", "validate_os", ("alphaos",)),
    ("chassis_type_list", "validate_chassis_type", ("stack",)),
])
def test_missing_instance_list_raises_attribute_error(manager, attr, method, args):
    delattr(manager, attr)
    with pytest.raises(AttributeError):
        getattr(manager, method)(*args)


# -------------------------------------- module names looked up at each use


def test_log_is_looked_up_only_on_the_debug_path(manager, pm, monkeypatch):
    monkeypatch.delattr(pm, "log")
    assert manager.validate_os("alphaos") is None
    with pytest.raises(NameError, match="name 'log' is not defined"):
        manager.validate_os("betaos")


def test_log_without_debug_or_failing_debug(manager, pm, monkeypatch):
    monkeypatch.setattr(pm, "log", object())
    with pytest.raises(AttributeError):
        manager.validate_os("betaos")

    class FailingLog:
        def debug(self, message):
            raise Boom(message)

    monkeypatch.setattr(pm, "log", FailingLog())
    with pytest.raises(Boom) as info:
        manager.validate_os("betaos")
    assert info.value.args == ("betaos is not part of the built-in list of supported OSes.",)


@pytest.mark.parametrize("method, args", [
    ("validate_os", (BadStr(),)),
    ("validate_chassis_type", (BadStr(),)),
    ("validate_platform", (None, TruthyBadStr())),
    ("validate_model", (None, None, TruthyBadStr())),
    ("validate_submodel", (None, None, None, TruthyBadStr())),
])
def test_error_name_is_looked_up_before_the_message_is_built(manager, pm, monkeypatch,
                                                             method, args):
    monkeypatch.delattr(pm, "ConnectionInfraError")
    with pytest.raises(NameError, match="name 'ConnectionInfraError' is not defined"):
        getattr(manager, method)(*args)


# --------------------------------------------------------- validate_arguments


def _recording(name):
    def method(self, *args, **kwargs):
        self.calls.append((name, args, list(kwargs.items())))
        return getattr(PluginManager, name)(self, *args, **kwargs)
    method.__name__ = name
    return method


class RecordingManager(PluginManager):
    """Records how validate_arguments calls each field validator."""

    def __init__(self):
        super().__init__()
        self.calls = []

    validate_model = _recording("validate_model")
    validate_submodel = _recording("validate_submodel")
    validate_platform = _recording("validate_platform")
    validate_os = _recording("validate_os")
    validate_chassis_type = _recording("validate_chassis_type")


@pytest.fixture
def recorder(supported, debug_log):
    return RecordingManager()


def test_validate_arguments_calls_each_validator_by_keyword(recorder):
    assert recorder.validate_arguments("alphaos", "edge9", "m1", "dual_rp", "s1") is None
    assert recorder.calls == [
        ("validate_model", (), [("os", "alphaos"), ("platform", "edge9"), ("model", "m1")]),
        ("validate_submodel", (), [("os", "alphaos"), ("platform", "edge9"),
                                   ("model", "m1"), ("submodel", "s1")]),
        ("validate_platform", (), [("platform", "edge9"), ("os", "alphaos")]),
        ("validate_os", (), [("os", "alphaos")]),
        ("validate_chassis_type", (), [("chassis_type", "dual_rp")]),
    ]


def test_validate_arguments_submodel_defaults_to_none(recorder):
    recorder.validate_arguments(os="alphaos", platform=None, model=None,
                                chassis_type="single_rp")
    assert recorder.calls[1] == ("validate_submodel", (), [
        ("os", "alphaos"), ("platform", None), ("model", None), ("submodel", None)])


ALL = ["validate_model", "validate_submodel", "validate_platform", "validate_os",
       "validate_chassis_type"]
BEFORE_CHASSIS = ALL[:4]
LINUX_LOG = "Linux is not part of the built-in list of supported OSes."


@pytest.mark.parametrize(
    "args, message, called, logged",
    [
        (("alphaos", "edge9", "m1", "single_rp"), None, ALL, []),
        (("alphaos", "edge9", "m1", "stack", "s1"), None, ALL, []),
        (("betaos", None, None, "stack"), None, ALL,
         ["betaos is not part of the built-in list of supported OSes."]),
        (("linux", None, None, None), None, BEFORE_CHASSIS, []),
        (("linux", None, None, "quad"), None, BEFORE_CHASSIS, []),
        (("linux", "edge9", "m1", "", "s1"), None, BEFORE_CHASSIS, []),
        # "linux" made at run time is equal without being the same object;
        # other texts of its length are not
        (("".join(["li", "nux"]), None, None, "quad"), None, BEFORE_CHASSIS, []),
        (("linuz", None, None, "quad"), CHASSIS_MSG + "quad", ALL,
         ["linuz is not part of the built-in list of supported OSes."]),
        (("lin\u20acx", None, None, "quad"), CHASSIS_MSG + "quad", ALL,
         ["lin\u20acx is not part of the built-in list of supported OSes."]),
        (("Linux", None, None, "single_rp"), None, ALL, [LINUX_LOG]),
        (("Linux", None, None, "quad"), CHASSIS_MSG + "quad", ALL, [LINUX_LOG]),
        (("Linux", None, None, None), CHASSIS_MSG + "None", ALL, [LINUX_LOG]),
        (("alphaos", None, None, None), CHASSIS_MSG + "None", ALL, []),
        ((None, None, None, "single_rp", None), OS_MSG + "None", BEFORE_CHASSIS, []),
        (("", None, None, "quad"), OS_MSG, BEFORE_CHASSIS, []),
        ((None, None, "m1", "single_rp"), "OS and platform are required for Model: m1",
         ALL[:1], []),
        ((None, "edge9", None, "single_rp"), "OS information not provided for platform: edge9",
         ALL[:3], []),
        (("alphaos", "edge9", None, "single_rp", "s1"),
         "OS, platform and model are required for Submodel: s1", ALL[:2], []),
        (("alphaos", "Edge9", "M1", "quad", "S1"), " Model (M1) has to be in lowecase",
         ALL[:1], []),
        (("betaos", "Edge9", None, "quad"), "platform (Edge9) has to be in lowercase",
         ALL[:3], []),
    ],
)
def test_validate_arguments_order_and_first_failure(recorder, debug_log, pm, args, message,
                                                    called, logged):
    call = lambda: recorder.validate_arguments(*args)  # noqa: E731
    if message is None:
        assert call() is None
    else:
        assert_infra(pm, call, message)
    assert [name for name, _, _ in recorder.calls] == called
    assert debug_log.messages == logged


class LinuxAlias(str):
    """Claims to be equal to "linux" whatever its text."""

    def __eq__(self, other):
        return other == "linux" or str.__eq__(self, other)

    __hash__ = str.__hash__


class EqAnswer:
    """An os whose comparison gives a fixed result, or raises."""

    def __init__(self, result):
        self.result = result

    def __eq__(self, other):
        if self.result is Boom:
            raise Boom("eq")
        return self.result

    __hash__ = object.__hash__

    def __str__(self):
        return "eqanswer"


def test_validate_arguments_str_subclass_equal_to_linux_is_exempt(recorder):
    assert recorder.validate_arguments(LinuxAlias("penguin"), None, None, "quad") is None
    assert [name for name, _, _ in recorder.calls] == BEFORE_CHASSIS


@pytest.mark.parametrize("result, outcome", [
    ("yes", None),
    (1, None),
    ([], CHASSIS_MSG + "quad"),
    (0, CHASSIS_MSG + "quad"),
    (Boom, Boom),
])
def test_validate_arguments_judges_the_comparison_by_truth(recorder, debug_log, pm,
                                                           result, outcome):
    recorder.supported_os = []  # no comparisons inside validate_os
    call = lambda: recorder.validate_arguments(EqAnswer(result), None, None, "quad")  # noqa: E731
    if outcome is None:
        assert call() is None
        assert [name for name, _, _ in recorder.calls] == BEFORE_CHASSIS
    elif outcome is Boom:
        with pytest.raises(Boom):
            call()
        assert [name for name, _, _ in recorder.calls] == BEFORE_CHASSIS
    else:
        assert_infra(pm, call, outcome)
        assert [name for name, _, _ in recorder.calls] == ALL
    assert debug_log.messages == [
        "eqanswer is not part of the built-in list of supported OSes."]


def test_validate_arguments_uses_instance_overrides(manager, pm):
    seen = []
    manager.validate_os = lambda **kwargs: seen.append(kwargs)
    assert manager.validate_arguments(None, None, None, "single_rp") is None
    assert seen == [{"os": None}]
    assert_infra(pm, lambda: manager.validate_arguments(None, None, None, "quad"),
                 CHASSIS_MSG + "quad")


def test_validate_arguments_override_with_other_parameter_names(manager):
    manager.validate_platform = lambda os, plat: None
    with pytest.raises(TypeError):
        manager.validate_arguments("alphaos", "edge9", None, "single_rp")


def test_validate_arguments_validator_exception_propagates(recorder):
    failure = Boom("from validate_submodel")

    def refuse(**kwargs):
        raise failure

    recorder.validate_submodel = refuse
    with pytest.raises(Boom) as info:
        recorder.validate_arguments("alphaos", None, None, "single_rp")
    assert info.value is failure
    assert [name for name, _, _ in recorder.calls] == ["validate_model"]


# ---- "is a str" is an isinstance test ---------------------------------------------


class PosingAsStr:
    """Not a str, but reports str as its __class__, so isinstance accepts it."""

    __class__ = str

    def islower(self):
        return True

    def isdigit(self):
        return False


@pytest.mark.parametrize("call", [
    lambda m, v: m.validate_platform("alphaos", v),
    lambda m, v: m.validate_model("alphaos", "edge9", v),
    lambda m, v: m.validate_submodel("alphaos", "edge9", "m1", v),
], ids=["platform", "model", "submodel"])
def test_type_test_is_isinstance(manager, call):
    assert call(manager, PosingAsStr()) is None
