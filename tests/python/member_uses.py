"""Every use Python can make of the members of a bound class, for tests that must see each
one refused: a property read, a property write where there is a setter, a method call. A new
member is covered without touching the tests; members of the binding library itself are not
part of the class's face and are left out."""


def tree_arguments(X, y):
    """Arguments of the right count for the tree classes' members; members of one node index
    argument take the default (0,)."""
    return {
        "fit": (X, y), "predict": (X,), "apply": (X,), "_drop_model": (),
        "_set_child_indices": (0, [1, 2]), "_set_bin_to_partition": (0, [0, 1]),
        "_set_routing_features": (0, [0]), "_set_dummy_router": (0, 1),
    }


def member_uses(instance, arguments):
    """Name -> callable for every use of the members of type(instance); a method is called
    with arguments.get(name, (0,)), a property is written with 3."""
    cls = type(instance)
    uses = {}
    for name in dir(cls):
        if name.startswith("__") or name.startswith("_pybind11"):
            continue
        member = getattr(cls, name)
        if isinstance(member, property):
            uses[name] = lambda name=name: getattr(instance, name)
            if member.fset is not None:
                uses[name + " ="] = lambda name=name: setattr(instance, name, 3)
        else:
            uses[name] = lambda name=name: getattr(instance, name)(*arguments.get(name, (0,)))
    return uses


def outcomes(uses):
    """Name -> None for a use that returned, or [exception type name, message]."""
    results = {}
    for name, use in uses.items():
        try:
            use()
            results[name] = None
        except Exception as error:
            results[name] = [type(error).__name__, str(error)]
    return results
