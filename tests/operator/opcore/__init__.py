"""The operator's core: scenario, HTTP server, faults and journal."""
