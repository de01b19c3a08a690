// Nodes as the service sends them, on loopback addresses: node N at 127.0.0.N, port 20000 + N.

export const serviceNode = (id, extra = {}) => ({
  id,
  node_name: `node ${id}`,
  country_code: 'DE',
  status: 'active',
  server_ip: `127.0.0.${id}`,
  server_port: 20000 + id,
  ...extra,
});
