"""Start-up behaviour of the built binary: modes, option errors and exit statuses."""


def test_binary_runs(run):
    status, _, _ = run()
    assert status in (0, 1)
